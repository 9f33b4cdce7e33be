// HTTPSClient: the component through which the node master posts JSON bodies to the
// central server. Built as its own shared library (libhttps_client.so) so that only
// the node master, which loads it at run time, pays for an HTTPS stack.
//
// Requests go to https://ADDRESS:PORT + path (an IPv6 literal in brackets) as POST with
// Content-Type: application/json; a 2xx answer means accepted. TLS is always verified
// (peer certificate, host name or IP). Trust anchors: "ca.crt" (PEM) in the client
// directory when it exists, else the system store; mutual TLS when both "client.crt"
// and "client.key" exist there. One connection is kept alive and reused across posts.
//
// Both functions may be called from any thread; posts are serialised inside.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Configures the server. `work_dir` is the client directory, ending in "/".
// Returns false when `port` is outside 1..65535, when a certificate or key file in the
// client directory exists but cannot be loaded, or when the library cannot be set up.
__attribute__((visibility("default"))) bool SetInfo(const char* ip, int port, const char* work_dir);

// POSTs `data` (JSON text) to the path `url` of the configured server. Returns true
// when the server answered 2xx; false on any failure, or when SetInfo has not succeeded.
__attribute__((visibility("default"))) bool PostToVelmar(const char* url, const char* data);

// What became of one post, for a caller that keeps what the server did not take.
struct VelmarPostResult {
  // The server's answer (its HTTP status); 0 when none came.
  int http_status;
  // 1 when the whole body had left before the post failed without an answer (a time-out,
  // a connection lost): the server may have taken it. 0 when it surely did not arrive
  // (no connection, TLS refused the server) or an answer came.
  int may_have_arrived;
  // Why the post was not accepted, one line in words ("TLS refused the server ...: its
  // certificate ...", "no answer within 15 s", "the server answered 503 Service
  // Unavailable"); empty when it was. Always terminated.
  char error[1024];
};

// PostToVelmar(), also saying in `result` (when not null) what became of the post.
__attribute__((visibility("default"))) bool PostToVelmarReporting(const char* url, const char* data,
                                                                  VelmarPostResult* result);

#ifdef __cplusplus
}
#endif
