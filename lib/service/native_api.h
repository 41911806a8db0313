#pragma once
// What the in-process engine library gets from the app at initNativeApiBridge: the one way native
// code reaches the app's message ports. Plain C: the library is built apart from the app.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VantorelNativeApi {
  // 1 for this layout.
  int32_t version;
  // Posts a copy of text (NUL-terminated UTF-8) to the port, from any thread; false when the
  // port is closed or unknown. The caller keeps ownership of text.
  bool (*postText)(int64_t port, const char* text);
} VantorelNativeApi;

#ifdef __cplusplus
}
#endif
