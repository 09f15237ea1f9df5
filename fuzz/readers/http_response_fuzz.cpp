// libFuzzer target: the HTTP client's handling of an answer, driven as libcurl drives it. The input
// is the answer as a server sends it (status line, header lines, a blank line, the body); its
// header lines go to the client's header callback one by one, line break included, and its body to
// the write callback in pieces, until a callback refuses; the transfer then ends as libcurl ends
// it. The callbacks are the client's engine's, declared in its internal header.
//
// - The body kept is never larger than the client's limit, and a body beyond it, announced or
//   found while it arrives, fails with a body error instead of being cut short silently.
// - The text of an answer, and `decode_text` of the input in the charset its answer names and in
//   each of a few others, is valid UTF-8; UTF-8 text without a byte-order mark decodes to itself.

#include <iconv.h>

#include "fetcher/http_engine.h"
#include "reader_fuzz.h"

namespace zarivo::fuzz {
namespace {

using http::HttpResponse;

constexpr size_t kLimit = 16 * 1024;
// libcurl hands the body over in pieces of at most this size (CURL_MAX_WRITE_SIZE).
constexpr size_t kMaxPiece = 16 * 1024;

constexpr std::string_view kCharsets[] = {"",          "utf-8", "iso-8859-1", "gbk",      "gb18030",
                                          "shift_jis", "big5",  "euc-kr",     "utf-16le", "koi8-r"};

// A callback takes a buffer of libcurl's; this one is exactly as long as the data.
template <class Callback>
bool hand_over(Callback callback, std::string_view data, http::Transfer& transfer) {
  std::vector<char> buffer(data.begin(), data.end());
  return callback(buffer.data(), 1, buffer.size(), &transfer) == buffer.size();
}

int status_of(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (size_t k = space + 1; k < space + 4; ++k) {
    if (line[k] < '0' || line[k] > '9') return 0;
    status = status * 10 + (line[k] - '0');
  }
  return status;
}

// The answer's transfer, as far as libcurl gets with it.
HttpResponse receive(std::string_view answer) {
  http::Transfer transfer;
  http::HttpSettings settings;
  settings.max_body_bytes = kLimit;
  transfer.client = std::make_shared<http::HttpClient::State>(settings);
  transfer.request.method = "GET";
  transfer.request.url = "https://zarivo.app/client/desktop/update.json";

  int status = 0;       // libcurl's own reading of the latest status line
  bool failed = false;  // a callback refused, or the answer ended within its headers
  size_t body_offered = 0;
  for (;;) {
    const size_t end = answer.find('\n');
    if (end == std::string_view::npos) {
      failed = true;
      break;
    }
    const std::string_view line = answer.substr(0, end + 1);
    answer.remove_prefix(end + 1);
    if (line.starts_with("HTTP/")) status = status_of(line);
    if (!hand_over(http::on_header, line, transfer)) {
      failed = true;
      break;
    }
    if ((line == "\r\n" || line == "\n") && status >= 200) break;
  }
  if (!failed) {
    // Pieces of a size that differs from answer to answer.
    const size_t piece = 1 + (answer.size() * 2654435761u) % kMaxPiece;
    while (!answer.empty() && !failed) {
      const std::string_view data = answer.substr(0, piece);
      answer.remove_prefix(data.size());
      body_offered += data.size();
      failed = !hand_over(http::on_body, data, transfer);
    }
  }

  HttpResponse& response = transfer.response;
  require(response.body.size() <= kLimit, "the body kept is larger than the limit");
  if (body_offered > kLimit) require(failed, "a body beyond the limit was taken");
  if (transfer.headers_complete && status > 0) {
    response.status = status;
    if (failed) {
      response.body_error =
          transfer.body_refused ? *transfer.body_refused : std::string("Failure writing output");
    }
  }
  return std::move(response);
}

void check_answer(std::string_view answer) {
  HttpResponse response = receive(answer);
  const auto text = response.text();
  if (text) {
    require(valid_utf8(*text), "the text of an answer is not UTF-8");
    require(std::move(response).text() == text, "the text differs when the answer is handed over");
  }
  const std::string_view type = response.header("Content-Type").value_or("");
  require(valid_utf8(http::decode_text(answer, type)),
          "decode_text in the answer's charset gives no UTF-8");
}

void check_charsets(std::string_view bytes) {
  for (const std::string_view charset : kCharsets) {
    const std::string type = "text/html; charset=" + std::string(charset);
    const std::string decoded = http::decode_text(bytes, charset.empty() ? "text/html" : type);
    require(valid_utf8(decoded), "decode_text gives no UTF-8");
    if ((charset.empty() || charset == "utf-8") && valid_utf8(bytes) &&
        !bytes.starts_with("\xEF\xBB\xBF")) {
      require(decoded == bytes, "UTF-8 text does not decode to itself");
    }
  }
}

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // glibc unloads a converter's module when its last descriptor closes; one kept open per charset
  // spares loading it again for every input.
  static struct Kept {
    std::vector<iconv_t> converters;
    ~Kept() {
      for (const iconv_t converter : converters) iconv_close(converter);
    }
  } kept;
  for (const std::string_view charset : zarivo::fuzz::kCharsets) {
    if (charset.empty()) continue;
    const iconv_t converter = iconv_open("UTF-8", std::string(charset).c_str());
    if (converter != reinterpret_cast<iconv_t>(-1)) kept.converters.push_back(converter);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarivo::fuzz;
  const auto bytes = as_text(data, size);
  check_answer(bytes);
  check_charsets(bytes);
  return 0;
}
