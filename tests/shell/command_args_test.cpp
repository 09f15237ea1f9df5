// The 32-bit floating-point argument reader: any JSON number, turned into the nearest float.

#include "shell/command_args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zarivo {
namespace {

constexpr float kLargest = std::numeric_limits<float>::max();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

Result<float> mesh_depth(const std::string& number) {
  return shell::CommandArgs("compute_depth_mesh", R"({"meshDepth":)" + number + "}")
      .f32("meshDepth");
}

TEST(CommandArgsF32, EveryNumberBecomesTheNearestFloat) {
  struct Case {
    std::string json;
    float expected;
  };
  const std::vector<Case> cases = {
      {"1", 1.0f},
      {"-0.25", -0.25f},
      {"0.1", 0.1f},
      {"18446744073709551615", 18446744073709551616.0f},
      {"-9223372036854775808", -9223372036854775808.0f},
      {"1.401298464324817e-45", std::numeric_limits<float>::denorm_min()},
      {"1e-50", 0.0f},
      {"-1e-50", -0.0f},
      // The largest float, and numbers above it that still round down to it.
      {"3.4028234663852886e38", kLargest},
      {"3.4028235e38", kLargest},
      {"3.4028235677973362e38", kLargest},
      {"-3.4028235677973362e38", -kLargest},
      // From halfway to the next power of two on, the magnitude is infinite.
      {"3.4028235677973366e38", kInfinity},
      {"-3.4028235677973366e38", -kInfinity},
      {"1e39", kInfinity},
      {"1e300", kInfinity},
      {"-1e300", -kInfinity},
      {"1.7976931348623157e308", kInfinity},
      {"-1.7976931348623157e308", -kInfinity},
  };
  for (const auto& c : cases) {
    auto value = mesh_depth(c.json);
    ASSERT_TRUE(value) << c.json << ": " << value.error();
    EXPECT_EQ(*value, c.expected) << c.json;
    EXPECT_EQ(std::signbit(*value), std::signbit(c.expected)) << c.json;
  }
}

TEST(CommandArgsF32, OnlyNumbersAreRead) {
  EXPECT_EQ(mesh_depth(R"("1e300")").error(),
            "invalid args `meshDepth` for command `compute_depth_mesh`: invalid type: string "
            "\"1e300\", expected f32");
  EXPECT_FALSE(mesh_depth("null"));
  EXPECT_FALSE(mesh_depth("true"));
  EXPECT_FALSE(shell::CommandArgs("compute_depth_mesh", "{}").f32("meshDepth"));
}

}  // namespace
}  // namespace zarivo
