// The embedded pages for the bare window: the same table and path rules the shell's
// scheme serves, behind a C interface.
#include "floor_assets.h"

#include "ui_assets.hpp"

extern "C" int floor_asset(const char* path, FloorAsset* out) {
  const quorvi::ui::AssetResponse found = quorvi::ui::resolve_asset(path ? path : "/");
  const quorvi::ui::Asset& asset = *found.asset;
  out->bytes = asset.bytes.data();
  out->size = asset.bytes.size();
  out->content_type = asset.content_type.data();
  out->content_type_size = asset.content_type.size();
  out->csp = asset.csp.data();
  out->csp_size = asset.csp.size();
  return found.status;
}
