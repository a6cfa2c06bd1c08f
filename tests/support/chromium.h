// A real headless Chromium for tests, driven through its DevTools protocol over a pipe: pages
// opened, script run in them, keys typed, screenshots taken.
#pragma once
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace testsupport {

// The chromium on PATH, empty when there is none.
std::string FindChromium();

class Chromium {
 public:
  Chromium() = default;
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Starts the browser with a new empty profile; false with the reason in error.
  bool Start(std::string& error);
  // Opens url in a new page (a tab) that the calls below then act on.
  bool Open(const std::string& url, std::string& error);
  // The page the calls act on, and a switch back to one opened before.
  const std::string& Page() const { return session_; }
  void Use(const std::string& page) { session_ = page; }
  // Ends the browser as a user closes it (it writes its files); the profile stays until
  // this object goes.
  void Close();
  // The browser's profile folder: its history, storage and the rest.
  const std::string& Profile() const { return profile_; }

  // One protocol call; the result, or a null value after its "error" or a time-out.
  nlohmann::json Call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object(), bool onPage = true,
                      int timeoutMs = 30000);
  // A script expression's value in the page (promises awaited).
  nlohmann::json Eval(const std::string& expression);
  // Waits (bounded) until a script expression is true in the page.
  bool WaitFor(const std::string& expression, int timeoutMs = 15000);
  // A key pressed and let go as a keyboard types it: key and code as the DOM names them,
  // the Windows key code, modifiers 1 Alt, 2 Ctrl, 4 Meta, 8 Shift.
  void Press(const std::string& key, const std::string& code, int keyCode, int modifiers = 0);
  // The page as a PNG file.
  bool Screenshot(const std::string& path);

  pid_t pid() const { return pid_; }

 private:
  bool Send(const nlohmann::json& message);
  nlohmann::json Next(int timeoutMs);

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextId_ = 1;
  std::string profile_;
  std::string session_;
  std::string pending_;
};

}  // namespace testsupport
