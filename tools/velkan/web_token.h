// The sysop's secret for `velkan web`: made once, kept in a file only its owner can read,
// and the checks every request goes through (token, Origin).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velkan::web {

// $XDG_CONFIG_HOME/velkan/web-token, or ~/.config/velkan/web-token.
std::string TokenPath();

// Reads the token at path, making it (128 random bits as hex, mode 0600, its folder 0700)
// when the file does not exist. Refused, with the reason in error and an empty result: a
// file that is not a plain one of ours, that others may read or that holds no usable
// token, and a folder that others may change.
std::string LoadOrMakeToken(const std::string& path, std::string& error);

// Compares in time independent of where the texts first differ.
bool SameSecret(std::string_view a, std::string_view b);

// The value of one parameter of a query string or form body (a=1&b=2), percent-decoded;
// found tells whether it was there at all.
std::string FormValue(std::string_view query, std::string_view name, bool* found = nullptr);
// Every value of a parameter that may repeat (key=F2&key=S-Up), in order.
std::vector<std::string> FormValues(std::string_view query, std::string_view name);

// A request that changes something must come from our own page: its Origin names the
// scheme and the host the browser asked for.
bool OriginMatches(std::string_view origin, std::string_view host, bool tls);

}  // namespace velkan::web
