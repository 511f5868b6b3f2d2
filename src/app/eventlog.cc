/*
 * Appends dated event lines to the log file and, when the state asks for it, copies them to
 * stderr. logEvent puts the local stamp before the event text, GRAVALOG adds CR LF, and STRFILE
 * opens or creates the file, writes the bytes in chunks, commits them to disk and closes the file.
 */
#include "app/eventlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fileio/fs.h"

namespace zr::app {

namespace {

// Writes the whole text to descriptor 2, retrying after EINTR and after partial writes, and gives
// up silently on any other error or a zero count.
void s_writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

size_t STRFILE(std::string_view data, const std::string& fileName, bool append) {
  using namespace zr::fileio;
  FsHandle h = FS_NO_HANDLE;
  // Without append, or when the file does not exist yet, the file is made with fsCreate instead.
  if (append && fsFileExists(fileName)) {
    h = fsOpen(fileName, OPEN_READWRITE);
    if (h == FS_NO_HANDLE) return 0;
    fsSeekLarge(h, 0, FS_SEEK_END);
  } else {
    h = fsCreate(fileName, FS_ATTR_NORMAL);
    if (h == FS_NO_HANDLE) return 0;
  }
  size_t written = 0;
  while (written < data.size()) {
    // Each chunk is capped at 2^30 bytes so that its count fits the uint32_t that fsWrite takes. A
    // zero return stops the loop, and the shorter count is returned.
    const size_t chunk = std::min<size_t>(data.size() - written, 1u << 30);
    const uint32_t n = fsWrite(h, data.data() + written, static_cast<uint32_t>(chunk));
    if (n == 0) break;
    written += n;
  }
  // The exit ends the process right after its log line; the line must be on disk by then.
  fsCommit(h);
  fsClose(h);
  return written;
}

std::string logStamp(std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  char buf[64];  // room for any int the fields could hold
  // tm_mon counts from 0 and tm_year from 1900, so 5 March 2011 at 9:05:03 gives "05/03/2011
  // 09:05:03".
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

void GRAVALOG(const std::string& fileName, std::string_view line) {
  std::string data(line);
  data += kCrLf;
  STRFILE(data, fileName, true);
}

void logEvent(const AppState& st, std::string_view eventText) {
  // The stamp runs straight into the text, whose event constants begin with ": ".
  std::string line = logStamp(std::time(nullptr));
  line += eventText;
  GRAVALOG(st.CFILELOG, line);
  if (st.echoLog) s_writeStderr(line + "\n");
}

}  // namespace zr::app
