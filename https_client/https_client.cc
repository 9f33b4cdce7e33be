#include "https_client.h"
// Placeholder until the libcurl implementation lands.
bool SetInfo(const char*, int, const char*) { return false; }
bool PostToVelmar(const char*, const char*) { return false; }
