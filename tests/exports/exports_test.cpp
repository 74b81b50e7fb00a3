// The shared library as a user loads it: the flat interface is there with C
// linkage (plain names), and the calls work through the loaded copy.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "TestSupport.h"

namespace {

class SharedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = std::string(CL_BIN_DIR) + "/../lib/libcorelatch.so";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }
  void* symbol(const char* name) { return dlsym(handle_, name); }
  void* handle_ = nullptr;
};

// Every function a header of the flat interface marks for export.
std::set<std::string> declaredExports() {
  std::set<std::string> names;
  const std::string dir = cltest::sourcePath("common");
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  const std::regex declaration(R"(aLIBEXPORT\s[^;]*?\b(a[A-Z][A-Za-z0-9]*_\w+|aVALIDPACKET)\s*\()");
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 3 || name.compare(name.size() - 2, 2, ".h") != 0) continue;
    const std::string text = cltest::readFile(dir + "/" + name);
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it)
      names.insert((*it)[1].str());
  }
  closedir(d);
  return names;
}

TEST_F(SharedLibrary, EveryDeclaredFunctionIsExportedByPlainName) {
  const auto names = declaredExports();
  // The support, packet, stream and link families at least.
  for (const char* known :
       {"aError_GetErrorText", "aFile_Printf", "aDirectory_Ensure", "aVersion_Pack", "aMutex_Create", "aLogger_Create",
        "aPacket_Create", "aPacketFifo_AwaitFirst", "aStream_Read", "aLink_CreateTCPIP"}) {
    EXPECT_EQ(names.count(known), 1u) << known;
  }
  for (const auto& name : names) EXPECT_NE(symbol(name.c_str()), nullptr) << name;
}

// Function declarations of the installed headers (common/a*.h; private headers
// live in common/internal/), as "name" -> whether it is marked for export.
std::map<std::string, bool> publicDeclarations() {
  std::map<std::string, bool> found;
  const std::string dir = cltest::sourcePath("common");
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  const std::regex comments(R"(/\*[\s\S]*?\*/|//[^\n]*)");
  const std::regex directives(R"((^|\n)[ \t]*#[^\n]*)");
  // A statement that ends in a parameter list: "aLIBEXPORT aErr aX_Y(...)".
  // Function-pointer members and typedefs have "(*" or "typedef" and are skipped.
  const std::regex function(R"(^\s*((?:[A-Za-z_][\w]*[\s\*]+)+?)([A-Za-z_]\w*)\s*\([^()]*\)\s*$)");
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 3 || name[0] != 'a' || name.compare(name.size() - 2, 2, ".h") != 0) continue;
    std::string text = cltest::readFile(dir + "/" + name);
    text = std::regex_replace(text, comments, " ");
    text = std::regex_replace(text, directives, "\n");
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != ';' && text[i] != '{' && text[i] != '}') continue;
      const std::string statement = text.substr(start, i - start);
      start = i + 1;
      std::smatch m;
      if (statement.find("typedef") != std::string::npos) continue;
      if (!std::regex_match(statement, m, function)) continue;
      const std::string prefix = m[1].str();
      // static_assert, and static inline helpers: every includer has its own copy.
      if (prefix.find("static") != std::string::npos) continue;
      found[name + ": " + m[2].str()] = prefix.find("aLIBEXPORT") != std::string::npos;
    }
  }
  closedir(d);
  return found;
}

TEST_F(SharedLibrary, InstalledHeadersDeclareOnlyExportedFunctions) {
  const auto declared = publicDeclarations();
  // The scan sees the link and stream families' declarations at least.
  EXPECT_EQ(declared.count("aLink.h: aLink_Reset"), 1u);
  EXPECT_EQ(declared.count("aStream.h: aStream_Read"), 1u);
  for (const auto& [where, marked] : declared) {
    EXPECT_TRUE(marked) << where << " is declared in an installed header but not marked for export";
    const std::string fn = where.substr(where.find(": ") + 2);
    EXPECT_NE(symbol(fn.c_str()), nullptr) << where << " is declared in an installed header but not exported";
  }
}

TEST_F(SharedLibrary, CallsThroughTheLoadedLibraryWork) {
  using TextFn = const char* (*)(int);
  auto text = reinterpret_cast<TextFn>(symbol("aError_GetErrorText"));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text(3), "aErrNotFound");
  using VersionFn = const char* (*)();
  auto version = reinterpret_cast<VersionFn>(symbol("aVersion_GetString"));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), "2.12.4");
}

TEST_F(SharedLibrary, StandardLibraryInstancesStayInside) {
  // A template instance the library uses internally must not leak into its
  // exported surface, where it could clash with a user's own copy.
  EXPECT_EQ(symbol("_ZNSt6vectorIcSaIcEE17_M_default_appendEm"), nullptr);
}

}  // namespace

namespace {

// The object interface: its classes (members, vtables, type information) and
// the UEI helpers are exported; the object layer's private records are not.
TEST_F(SharedLibrary, ObjectInterfaceIsExportedAndItsInternalsHidden) {
  for (const char* name :
       {"aUEI_isStreamPacket", "aUEI_RetrieveInt", "aUEI_ModifyIntBuffer",
        "_ZN9CoreLatch6Module15connectFromSpecE8linkSpec", "_ZN9CoreLatch11SystemClass15getSerialNumberEPj",
        "_ZN9CoreLatch11EntityClass11getUEIBytesEhPhjPj", "_ZTVN9CoreLatch9PortClassE", "_ZTIN9CoreLatch11SystemClassE",
        "_ZN9CoreLatch18PowerDeliveryClass24packDataObjectAttributesEPhhhh",
        "_ZN9CoreLatch4Link22registerStreamCallbackEhhhhbPFhPK7aPacketPvES4_",
        "_ZN9CoreLatch10StoreClass8loadSlotEhPKht"})
    EXPECT_NE(symbol(name), nullptr) << name;
  for (const char* name : {"_ZN9CoreLatch9LinkStateD1Ev", "_ZN9CoreLatch9LinkStateD2Ev",
                           "_ZN9CoreLatch10StreamCore7enqueueEPFhPK7aPacketPvES4_S3_"})
    EXPECT_EQ(symbol(name), nullptr) << name;
  // The installed headers of the object interface include no private one.
  const std::string dir = cltest::sourcePath("objects");
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 3 || name.compare(name.size() - 2, 2, ".h") != 0) continue;
    EXPECT_EQ(cltest::readFile(dir + "/" + name).find("internal/"), std::string::npos) << name;
  }
  closedir(d);
}

}  // namespace
