// The page's files (services/page/ and the chart library, third_party/uplot/), built into the
// program so that it serves them with no network and no file of its own at run time.
#pragma once

#include <cstddef>

struct PageAsset {
  const char* path;  // "/app.js"
  const char* type;  // its Content-Type, "text/javascript" (all are UTF-8)
  const unsigned char* data;
  std::size_t size;
};

extern const PageAsset kPageAssets[];
extern const std::size_t kPageAssetCount;
