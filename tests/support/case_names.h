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

// Words run together, each starting in capitals, everything else dropped ("iac iac is
// ffh" gives "IacIacIsFfh").
inline std::string CamelWords(std::string_view text) {
  std::string out;
  bool upper = true;
  for (char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      out += upper ? char(std::toupper(static_cast<unsigned char>(ch))) : ch;
      upper = false;
    } else {
      upper = true;
    }
  }
  return out;
}

// The case's name as a test name, in CamelWords.
struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    std::string out = CamelWords(info.param.name);
    return out.empty() ? std::to_string(info.index) : out;
  }
};

// For a case without a name: its place in the table and then how it prints (its
// PrintTo) in CamelWords, at most 40 characters of them; "3_HiUSERNAME" for the fourth
// case printing as "Hi @USERNAME@!". The number keeps cases that print alike apart.
struct PrintedName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    std::string words = CamelWords(::testing::PrintToString(info.param)).substr(0, 40);
    return std::to_string(info.index) + (words.empty() ? "" : "_" + words);
  }
};

}  // namespace testsupport
