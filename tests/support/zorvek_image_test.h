// A test on the synthetic image: the image read and its contract filled before
// each test (the test fails where the fixture is missing or does not fit).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "base/types.h"
#include "tests/support/zorvek_image.h"

namespace zvtest {

class ZorvekImageTest : public ::testing::Test {
 protected:
  std::vector<u8> rom;
  RomContractOwned contract;

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(zorvek_image(&rom, &contract, &error)) << error;
  }
};

}  // namespace zvtest
