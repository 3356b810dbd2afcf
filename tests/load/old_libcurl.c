/* A libcurl.so.4 that reports version 7.60.0, older than the client supports, and has
   nothing else: the client must refuse it by its version before it looks for any other
   function. The structure's first fields are those of curl_version_info_data. */
struct version_info {
  int age;
  const char* version;
  unsigned int version_num;
};

static struct version_info info = {0, "7.60.0", 0x073c00};

struct version_info* curl_version_info(int stamp) {
  (void)stamp;
  return &info;
}
