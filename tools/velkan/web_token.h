// The sysop's secret for `velkan web`: made once, kept in a file only its owner can read,
// and the checks every request goes through (token, cookie, Origin).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velkan::web {

// $XDG_CONFIG_HOME/velkan/web-token, or ~/.config/velkan/web-token.
std::string TokenPath();

// Reads the token at path, making it (128 random bits as hex, mode 0600, its folder 0700)
// when the file does not exist. A file that others may read, that is not ours or that
// holds no usable token is refused: the reason goes to error and the result is empty.
std::string LoadOrMakeToken(const std::string& path, std::string& error);

// Compares in time independent of where the texts first differ.
bool SameSecret(std::string_view a, std::string_view b);

// The value of one cookie in a Cookie header, empty when it is not there.
std::string CookieValue(std::string_view header, std::string_view name);

// The value of one parameter of a query string or form body (a=1&b=2), percent-decoded;
// found tells whether it was there at all.
std::string FormValue(std::string_view query, std::string_view name, bool* found = nullptr);
// Every value of a parameter that may repeat (key=F2&key=S-Up), in order.
std::vector<std::string> FormValues(std::string_view query, std::string_view name);

// A request that changes something must come from our own page: its Origin names the
// scheme and the host the browser asked for.
bool OriginMatches(std::string_view origin, std::string_view host, bool tls);

}  // namespace velkan::web
