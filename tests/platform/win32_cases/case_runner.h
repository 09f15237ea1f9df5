#pragma once
// A small runner for behaviour cases that build both against the model and against Windows (with
// a cross compiler, run under Wine), where no test framework is at hand. Each case prints one
// line: "ok <name>", "skip <name>: <reason>" or "FAIL <name>" followed by one line per failed
// check. The run ends with "# pass N", "# skip N", "# fail N" and exits non-zero on any failure.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/win32/win32.h"

namespace zarivo::win32::cases {

inline std::string describe(const RECT& r) {
  char text[64];
  std::snprintf(text, sizeof text, "(%ld, %ld, %ld, %ld)", static_cast<long>(r.left),
                static_cast<long>(r.top), static_cast<long>(r.right), static_cast<long>(r.bottom));
  return text;
}
inline std::string describe(const POINT& p) {
  char text[32];
  std::snprintf(text, sizeof text, "(%ld, %ld)", static_cast<long>(p.x), static_cast<long>(p.y));
  return text;
}
inline std::string describe(const std::string& text) { return "\"" + text + "\""; }
inline std::string describe(const wide_string& text) { return "L\"" + from_wide(text) + "\""; }
inline std::string describe(std::nullptr_t) { return "null"; }
template <class T>
std::string describe(T* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%#llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
  return text;
}
template <class T>
requires std::is_integral_v<T> std::string describe(T value) { return std::to_string(value); }

inline bool same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline bool same(const POINT& a, const POINT& b) { return a.x == b.x && a.y == b.y; }
template <class A, class B>
bool same(const A& a, const B& b) {
  if constexpr (std::is_integral_v<A> && std::is_integral_v<B>) {
    return a == static_cast<A>(b);  // as the actual value's type, so flags compare as bits
  } else {
    return a == b;
  }
}

// The failed checks of the case that runs.
class Check {
 public:
  template <class A, class B>
  void equal(const A& actual, const B& expected, const char* text, int line) {
    if (same(actual, expected)) return;
    fail(line, text, " is " + describe(actual) + ", expected " + describe(expected));
  }
  void that(bool holds, const char* text, int line) {
    if (!holds) fail(line, text, " is false");
  }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  void fail(int line, const char* text, const std::string& what) {
    std::string failure = "line ";
    failure += std::to_string(line);
    failure += ": ";
    failure += text;
    failure += what;
    failures_.push_back(std::move(failure));
  }

  std::vector<std::string> failures_;
};

// check.equal with the expression's text and line.
#define CASE_EQ(actual, expected) check.equal((actual), (expected), #actual, __LINE__)
#define CASE_TRUE(condition) check.that(static_cast<bool>(condition), #condition, __LINE__)
// A failing call: its result, then the last error it left (cleared before the call).
#define CASE_FAILS(call, failure_value, error)                                     \
  do {                                                                             \
    SetLastError(0);                                                               \
    check.equal((call), (failure_value), #call, __LINE__);                         \
    check.equal(GetLastError(), (error), "GetLastError() after " #call, __LINE__); \
  } while (false)

struct Case {
  std::string name;
  std::function<void(Check& check)> run;
  // Why the case runs against the model only (Windows behaves so, Wine does not), or nullptr.
  const char* model_only = nullptr;
  // Why the case runs under Wine only (the model differs from Windows on purpose), or nullptr.
  const char* windows_only = nullptr;
};

}  // namespace zarivo::win32::cases
