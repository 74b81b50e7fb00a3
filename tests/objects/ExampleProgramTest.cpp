// A program that uses only the shared library and the public headers reaches
// the simulator by serial number and works with entities of several classes.
#include <gtest/gtest.h>

#include "ObjectsTestSupport.h"
#include "TestSupport.h"

namespace {

TEST(ExampleProgram, UsesEntitiesOfSeveralClassesThroughTheSharedLibrary) {
  const std::string program = cltest::binPath("objects-example");
  // Built against the shared library, not the archive the tests use.
  const cltest::RunResult needed = cltest::runProgram("/usr/bin/readelf", {"-d", program});
  EXPECT_NE(needed.out.find("libcorelatch.so"), std::string::npos) << needed.out;

  linktest::Sim sim({"--tcp", "0", "--device", cltest::sourcePath("tools/corelatch-sim/devices/all-entities.json")});
  const std::string where = "127.0.0.1:" + std::to_string(sim.port());
  cltest::RunResult run = cltest::runProgram(program, {"40F5849A", where});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "connected to module 6\n"
            "serial number 40F5849A\n"
            "port 1 enabled 1 name charger\n"
            "rail 0 set point -3300000\n"
            "hub port 2 current -7\n");

  // Another serial number at that place is refused with one line.
  run = cltest::runProgram(program, {"12345678", where});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "objects-example: the device answers serial number 40F5849A\n");
}

}  // namespace
