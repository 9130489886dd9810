/* A stand-in for a library too old for the function table we ask for: it exports the entry point
   but serves no table of that revision. */
#include <stddef.h>
#include <stdint.h>

struct ApiBase {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)(void);
};

static const void* get_api(uint32_t version) {
  (void)version;
  return NULL;
}
static const char* version_string(void) { return "1.2.3"; }
static const struct ApiBase base = {get_api, version_string};

const struct ApiBase* OrtGetApiBase(void) { return &base; }
