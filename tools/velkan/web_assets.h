// The page's files, built into `velkan web` so that it needs nothing beside it.
#pragma once
#include <string_view>

namespace velkan::web {

struct Asset {
  std::string_view path;  // as the browser asks for it: "/app.js"
  const char* type;       // its Content-Type
  std::string_view body;
};

// Null for a path that is not one of the page's files.
const Asset* FindAsset(std::string_view path);

}  // namespace velkan::web
