#ifndef QUORVI_FLOOR_ASSETS_H
#define QUORVI_FLOOR_ASSETS_H
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const char* bytes;
  size_t size;
  const char* content_type;
  size_t content_type_size;
  const char* csp;  // empty unless HTML
  size_t csp_size;
} FloorAsset;

// Fills `out` with the answer to a request path of the app's scheme; answers the status
// (200, or 404 with the not-found page).
int floor_asset(const char* path, FloorAsset* out);

#ifdef __cplusplus
}
#endif
#endif
