// A stand-in for the user's web browser, installed by the desktop test session as the
// default handler for http and https: it loads the address it is given and follows
// redirects between web addresses, trusting the certificate named by QUIBEX_TEST_CA_FILE,
// and appends every address it loads to QUIBEX_TEST_BROWSER_LOG.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* ca = std::getenv("QUIBEX_TEST_CA_FILE");
  const char* logPath = std::getenv("QUIBEX_TEST_BROWSER_LOG");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string next = argv[1];
  for (int hop = 0; hop < 10; ++hop) {
    if (logPath) {
      if (FILE* log = std::fopen(logPath, "a")) {
        std::fprintf(log, "%s\n", next.c_str());
        std::fclose(log);
      }
    }
    if (next.rfind("http://", 0) != 0 && next.rfind("https://", 0) != 0) break;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, next.c_str());
    if (ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    CURLcode code = curl_easy_perform(curl);
    char* location = nullptr;
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    std::string target = location ? location : "";
    curl_easy_cleanup(curl);
    if (target.empty()) break;
    next = target;
  }
  curl_global_cleanup();
  return 0;
}
