// The HTTPS client component on libcurl.
//
// One easy handle lives for the life of the process, so the TLS connection to the
// central server is set up once and reused by every post. A mutex serialises the
// posts and guards the configuration; it is held for a whole request (at most the
// 15-second time-out), which is what makes the component safe for concurrent callers.
//
// The certificate files of the client directory are parsed with OpenSSL when the
// component is configured, so that a broken file is reported by SetInfo instead of
// making every later post fail.
#include "https_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr long CONNECT_TIMEOUT_SECONDS = 5;
constexpr long REQUEST_TIMEOUT_SECONDS = 15;

// Names of the files looked for in the client directory.
constexpr const char* CA_FILE = "ca.crt";
constexpr const char* CLIENT_CERT_FILE = "client.crt";
constexpr const char* CLIENT_KEY_FILE = "client.key";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509InfoStackDeleter {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

// Everything the component keeps between calls.
struct State {
  std::mutex mutex;
  bool curl_initialised = false;  // curl_global_init succeeded; it is never undone
  EasyHandle handle;              // null until SetInfo succeeds
  HeaderList headers;
  std::string base_url;  // "https://ADDRESS:PORT"
  std::string host;      // ADDRESS as given
  std::string ca_file;   // the client directory's CA; empty: the system's trust store
  char error_buffer[CURL_ERROR_SIZE] = {};  // libcurl's words for the last failure
};

// Never destroyed: threads that are never joined may still be posting while the
// process runs its exit handlers, and must not find the handle freed under them.
State& state() {
  static State* const instance = new State;
  return *instance;
}

enum class FileState { ABSENT, PRESENT, UNUSABLE };

FileState file_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileState::ABSENT;
  return S_ISREG(st.st_mode) ? FileState::PRESENT : FileState::UNUSABLE;
}

std::unique_ptr<BIO, BioDeleter> open_file(const std::string& path) {
  return std::unique_ptr<BIO, BioDeleter>(BIO_new_file(path.c_str(), "r"));
}

// A key protected by a pass phrase cannot be used, since none is configured: answer
// the prompt with nothing rather than let OpenSSL ask on the terminal.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// True when `path` holds at least one PEM certificate and nothing unreadable.
bool load_ca_bundle(const std::string& path) {
  auto bio = open_file(path);
  if (!bio) return false;
  std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackDeleter> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!infos) return false;
  int certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    if (sk_X509_INFO_value(infos.get(), i)->x509 != nullptr) ++certificates;
  }
  return certificates > 0;
}

std::unique_ptr<X509, X509Deleter> load_certificate(const std::string& path) {
  auto bio = open_file(path);
  if (!bio) return nullptr;
  return std::unique_ptr<X509, X509Deleter>(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
}

std::unique_ptr<EVP_PKEY, PkeyDeleter> load_private_key(const std::string& path) {
  auto bio = open_file(path);
  if (!bio) return nullptr;
  return std::unique_ptr<EVP_PKEY, PkeyDeleter>(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
}

// What SetInfo found in the client directory.
struct ClientFiles {
  std::string ca_file;      // empty: use the system store
  std::string client_cert;  // both empty: no client certificate
  std::string client_key;
};

// Checks every certificate and key file present in `dir`. False when one exists but
// cannot be used; an error is left on OpenSSL's queue of this thread, cleared here.
bool inspect_client_dir(const std::string& dir, ClientFiles& files) {
  const std::string ca = dir + CA_FILE;
  const std::string cert = dir + CLIENT_CERT_FILE;
  const std::string key = dir + CLIENT_KEY_FILE;
  const FileState ca_state = file_state(ca);
  const FileState cert_state = file_state(cert);
  const FileState key_state = file_state(key);
  if (ca_state == FileState::UNUSABLE || cert_state == FileState::UNUSABLE || key_state == FileState::UNUSABLE) {
    return false;
  }

  bool ok = true;
  if (ca_state == FileState::PRESENT) {
    ok = load_ca_bundle(ca);
    files.ca_file = ca;
  }
  std::unique_ptr<X509, X509Deleter> certificate;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> private_key;
  if (ok && cert_state == FileState::PRESENT) {
    certificate = load_certificate(cert);
    ok = certificate != nullptr;
  }
  if (ok && key_state == FileState::PRESENT) {
    private_key = load_private_key(key);
    ok = private_key != nullptr;
  }
  if (ok && certificate && private_key) {
    // A key that does not belong to the certificate would only fail later, in the
    // middle of a handshake, with a less telling error.
    ok = X509_check_private_key(certificate.get(), private_key.get()) == 1;
    files.client_cert = cert;
    files.client_key = key;
  }
  ERR_clear_error();
  return ok;
}

std::string url_host(const std::string& ip) {
  if (ip.find(':') == std::string::npos || ip.front() == '[') return ip;
  // An IPv6 literal; a zone index ("%eth0") must be percent-encoded inside a URL.
  std::string host = "[";
  for (char c : ip) {
    if (c == '%') {
      host += "%25";
    } else {
      host += c;
    }
  }
  host += "]";
  return host;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// Sets every option that stays the same for all posts. False when libcurl refuses one.
bool configure(CURL* handle, curl_slist* headers, const ClientFiles& files) {
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"));
  // The address given is the server to talk to; no proxy from the environment
  // stands in between.
  set(curl_easy_setopt(handle, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS));
  set(curl_easy_setopt(handle, CURLOPT_TIMEOUT, REQUEST_TIMEOUT_SECONDS));
  set(curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  if (!files.ca_file.empty()) {
    // The client directory's CA is the only trust anchor then: the system store's
    // directory would otherwise be searched as well.
    set(curl_easy_setopt(handle, CURLOPT_CAINFO, files.ca_file.c_str()));
    set(curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
  }
  if (!files.client_cert.empty()) {
    set(curl_easy_setopt(handle, CURLOPT_SSLCERT, files.client_cert.c_str()));
    set(curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM"));
    set(curl_easy_setopt(handle, CURLOPT_SSLKEY, files.client_key.c_str()));
    set(curl_easy_setopt(handle, CURLOPT_SSLKEYTYPE, "PEM"));
  }
  set(curl_easy_setopt(handle, CURLOPT_POST, 1L));
  set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard_body));
  set(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, state().error_buffer));
  return ok;
}

// The usual reason phrase of an HTTP status, for the messages; empty when not known here.
const char* reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// What is wrong with the server's certificate, from OpenSSL's verification result.
std::string certificate_problem(long verify_result, const State& s) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "its certificate is signed by no CA that this client trusts (" +
             (s.ca_file.empty() ? std::string("the system's trust store") : "'" + s.ca_file + "'") + ")";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "its certificate is not made out to '" + s.host + "'";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "its certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "its certificate is not valid yet";
    default:
      return std::string("its certificate does not verify: ") + X509_verify_cert_error_string(verify_result);
  }
}

// Why a post that libcurl ended with `code` failed, in words, for the log.
std::string describe_failure(CURL* handle, CURLcode code, const State& s, bool body_sent) {
  const std::string detail = s.error_buffer[0] != '\0' ? s.error_buffer : curl_easy_strerror(code);
  const std::string server = s.base_url;
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify_result = X509_V_OK;
      curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verify_result);
      // libcurl checks the name itself, and OpenSSL's result then names no reason.
      const bool misnamed = detail.find("target host name") != std::string::npos;
      const std::string problem = verify_result != X509_V_OK && !misnamed
                                      ? certificate_problem(verify_result, s)
                                      : "its certificate is not made out to '" + s.host + "'";
      return "TLS refused the server " + server + ": " + problem + " (" + detail + ")";
    }
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS refused the server " + server + ": the handshake failed (" + detail + ")";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "cannot find the server's address " + s.host + " (" + detail + ")";
    case CURLE_COULDNT_CONNECT:
      return "cannot connect to " + server + " (" + detail + ")";
    case CURLE_OPERATION_TIMEDOUT:
      if (body_sent) {
        return "no answer from " + server + " within " + std::to_string(REQUEST_TIMEOUT_SECONDS) + " s of the post";
      }
      return "no connection to " + server + " within the time-out (" + detail + ")";
    case CURLE_GOT_NOTHING:
      return "the server " + server + " closed the connection without an answer";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "the connection to " + server + " was lost (" + detail + ")";
    default:
      return "the post to " + server + " failed (" + detail + ")";
  }
}

// Fills `result` (when given) and returns what PostToVelmar returns.
bool report(VelmarPostResult* result, bool accepted, long status, bool may_have_arrived, const std::string& error) {
  if (result != nullptr) {
    result->http_status = static_cast<int>(status);
    result->may_have_arrived = may_have_arrived ? 1 : 0;
    const std::size_t length = std::min(error.size(), sizeof result->error - 1);
    error.copy(result->error, length);
    result->error[length] = '\0';
  }
  return accepted;
}

bool set_info(const char* ip, int port, const char* work_dir) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A failed reconfiguration leaves nothing usable behind: posting on to the old
  // server would hide that the new settings were refused.
  s.handle.reset();
  s.headers.reset();
  s.base_url.clear();

  if (ip == nullptr || *ip == '\0' || port < 1 || port > 65535) return false;

  std::string dir = work_dir != nullptr ? work_dir : "";
  if (!dir.empty() && dir.back() != '/') dir += '/';
  ClientFiles files;
  if (!inspect_client_dir(dir, files)) return false;

  if (!s.curl_initialised) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    s.curl_initialised = true;
  }
  EasyHandle handle(curl_easy_init());
  if (!handle) return false;
  HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return false;
  // Without this libcurl waits for a "100 Continue" before sending larger bodies.
  curl_slist* with_expect = curl_slist_append(headers.get(), "Expect:");
  if (with_expect == nullptr) return false;
  if (!configure(handle.get(), headers.get(), files)) return false;

  s.base_url = "https://" + url_host(ip) + ":" + std::to_string(port);
  s.host = ip;
  s.ca_file = files.ca_file;
  s.handle = std::move(handle);
  s.headers = std::move(headers);
  return true;
}

bool post(const char* url, const char* data, VelmarPostResult* result) {
  if (url == nullptr || data == nullptr) return report(result, false, 0, false, "nothing to post");
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.handle) return report(result, false, 0, false, "the HTTPS client is not configured");
  std::string full_url = s.base_url;
  if (*url != '/') full_url += '/';
  full_url += url;

  CURL* handle = s.handle.get();
  const auto refused_option = [&] { return report(result, false, 0, false, "libcurl refused an option of the post"); };
  if (curl_easy_setopt(handle, CURLOPT_URL, full_url.c_str()) != CURLE_OK) return refused_option();
  // The body is sent straight from the caller's buffer, which outlives the request.
  if (curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data) != CURLE_OK) return refused_option();
  const auto size = static_cast<curl_off_t>(std::char_traits<char>::length(data));
  if (curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, size) != CURLE_OK) return refused_option();
  s.error_buffer[0] = '\0';
  const CURLcode code = curl_easy_perform(handle);
  // Nothing may keep pointing at the caller's buffer after it returns.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK || status == 0) {
    curl_off_t uploaded = 0;
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    const bool body_sent = uploaded >= size;
    // An answer that came tells what the server did with the body; without one, a body
    // that had left may still have been taken.
    return report(result, false, status, body_sent && status == 0, describe_failure(handle, code, s, body_sent));
  }
  if (status >= 200 && status <= 299) return report(result, true, status, false, "");
  std::string answer = "the server answered " + std::to_string(status);
  if (*reason_phrase(status) != '\0') answer += std::string(" ") + reason_phrase(status);
  return report(result, false, status, false, answer);
}

}  // namespace

bool SetInfo(const char* ip, int port, const char* work_dir) {
  try {
    return set_info(ip, port, work_dir);
  } catch (...) {
    return false;
  }
}

namespace {

// Not one exported function calling the other: another copy of this library loaded
// before this one (a test links one and loads another) would take such a call.
bool guarded_post(const char* url, const char* data, VelmarPostResult* result) {
  try {
    return post(url, data, result);
  } catch (...) {
    return false;
  }
}

}  // namespace

bool PostToVelmar(const char* url, const char* data) { return guarded_post(url, data, nullptr); }

bool PostToVelmarReporting(const char* url, const char* data, VelmarPostResult* result) {
  if (result != nullptr) *result = VelmarPostResult{0, 0, "the HTTPS client failed inside"};
  return guarded_post(url, data, result);
}
