// Time to make a USB link to the device simulator on its simulated USB bus:
// open the device, start the link's threads and sync with the device (requests,
// the device's answers, the queues emptied). Destroying the link between
// iterations is not in the time; its median is the destroy_ms counter. The
// simulator sends its heartbeat once a second, as a device does.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "aLink.h"
#include "SimProcess.h"

namespace {

void BM_UsbLinkCreate(benchmark::State& state) {
  char dir[] = "/tmp/cl-bench-usb-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string bus = std::string(dir) + "/bus.sock";
  {
    cltest::SimProcess sim({"--usb-bus", bus});
    setenv("CORELATCH_USB_BUS", bus.c_str(), 1);
    std::vector<double> destroyMs;
    for (auto _ : state) {
      int32_t id = aLink_CreateUSB(0x40F5849A);
      state.PauseTiming();
      if (id == 0) {
        state.SkipWithError("no USB link to the simulator");
        break;
      }
      auto t0 = std::chrono::steady_clock::now();
      aLink_Destroy(&id);
      destroyMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      state.ResumeTiming();
    }
    unsetenv("CORELATCH_USB_BUS");
    if (!destroyMs.empty()) {
      std::sort(destroyMs.begin(), destroyMs.end());
      state.counters["destroy_ms"] = destroyMs[destroyMs.size() / 2];
    }
  }
  unlink(bus.c_str());
  rmdir(dir);
}
BENCHMARK(BM_UsbLinkCreate)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
