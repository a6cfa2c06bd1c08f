// Readable names for table-driven tests: a case with a name field prints as its name
// (instead of its bytes) and can name its test.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace testsupport {

template <class T>
concept NamedCase = requires(const T& c) {
  { c.name } -> std::convertible_to<std::string_view>;
};

// Brought into a test's namespace with `using testsupport::PrintTo;`, so GoogleTest
// finds it next to the case records.
template <NamedCase T>
void PrintTo(const T& c, std::ostream* os) {
  *os << std::string_view(c.name);
}

// The case's name as a test name: words run together, each starting in capitals
// ("iac iac is ffh" gives "IacIacIsFfh").
struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    std::string out;
    bool upper = true;
    for (char ch : std::string_view(info.param.name)) {
      if (std::isalnum(static_cast<unsigned char>(ch))) {
        out += upper ? char(std::toupper(static_cast<unsigned char>(ch))) : ch;
        upper = false;
      } else {
        upper = true;
      }
    }
    return out.empty() ? std::to_string(info.index) : out;
  }
};

}  // namespace testsupport
