// Loads the built module the way a host does and checks the interface
// generation it reports: release 0x2017A, matrix API 0x07300000 (the _730,
// 64-bit-size generation). KELVANE_MODULE_PATH is set by CMake.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

using ApiVersionFunction = void (*)(unsigned int*, unsigned int*);

class LoadedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(KELVANE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
};

TEST_F(LoadedModule, ReportsRelease2017aAndThe730Api) {
  EXPECT_NE(dlsym(handle_, "mexFunction"), nullptr) << dlerror();
  auto version = reinterpret_cast<ApiVersionFunction>(
      dlsym(handle_, "mexfilerequiredapiversion"));
  ASSERT_NE(version, nullptr) << dlerror();
  unsigned int release = 0;
  unsigned int api = 0;
  version(&release, &api);
  EXPECT_EQ(release, 0x2017Au);
  EXPECT_EQ(api, 0x07300000u);
}

}  // namespace
