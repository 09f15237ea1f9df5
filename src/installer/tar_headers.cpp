/*
 * Checks the extension headers at the start of one tar entry's bytes before libarchive reads them.
 * check_global_headers walks 512-byte header blocks: the type flag sits at offset 156 and the size
 * field at offset 124, 12 bytes long. It follows only the extension types ('g', 'x', 'X', 'L',
 * 'K'), stepping over each one's padded data. For a global header ('g') it parses the pax records
 * and fails on the first key that changes later entries. The walk ends quietly at the first header
 * of another type, at a size it cannot read or at a size that runs past the given bytes.
 */
#include "installer/tar_headers.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zarivo::installer {
namespace {

constexpr size_t kBlock = 512;

// A header's size field: octal digits (after blanks), or the base-256 form (first byte 0x80).
std::optional<uint64_t> size_field(std::string_view field) {
  // Base-256: the bytes after the marker form a big-endian number. A top byte already set before
  // the shift means the value needs more than 64 bits, so the field is refused.
  if (static_cast<unsigned char>(field[0]) == 0x80) {
    uint64_t value = 0;
    for (const char c : field.substr(1)) {
      if (value >> 56) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(c);
    }
    return value;
  }
  // On an all-blank field k is npos, no digit is read and the result is empty. Octal example:
  // "00000001750 " stops at the blank and gives 1000.
  size_t k = field.find_first_not_of(' ');
  uint64_t value = 0;
  bool any = false;
  for (; k < field.size() && field[k] >= '0' && field[k] <= '7'; ++k, any = true) {
    // Refused once another digit (times 8) could overflow 64 bits.
    if (value >> 60) return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(field[k] - '0');
  }
  return any ? std::optional<uint64_t>(value) : std::nullopt;
}

bool changes_entries(std::string_view key) {
  return key == "path" || key == "linkpath" || key == "size" || key.starts_with("GNU.sparse.");
}

// The first record of `records` ("<length> <key>=<value>\n" each) that changes the entries after
// it, if any.
std::optional<std::string> entry_changing_key(std::string_view records) {
  // Each record's length counts the whole record, its own digits, blank and newline included: "12
  // path=abc\n" is 12 bytes. A record that cannot be parsed ends the scan with no key found.
  while (!records.empty()) {
    const size_t space = records.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) return std::nullopt;
    uint64_t length = 0;
    for (const char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    // The record must hold something after "<length> " and must fit in what is left.
    if (length <= space + 1 || length > records.size()) return std::nullopt;
    const std::string_view record = records.substr(space + 1, length - space - 1);
    // The record keeps its trailing newline; without '=' the whole record is taken as the key.
    const std::string_view key = record.substr(0, record.find('='));
    if (changes_entries(key)) return std::string(key);
    records.remove_prefix(length);
  }
  return std::nullopt;
}

}  // namespace

Result<> check_global_headers(std::string_view headers) {
  for (size_t at = 0; at < headers.size() && headers.size() - at >= kBlock;) {
    const std::string_view block = headers.substr(at, kBlock);
    const char type = block[156];
    // The first header of another type is the entry's own header, so the walk stops there.
    if (type != 'g' && type != 'x' && type != 'X' && type != 'L' && type != 'K') break;
    const auto size = size_field(block.substr(124, 12));
    if (!size || *size > headers.size() - at - kBlock) break;
    if (type == 'g') {
      const auto key = entry_changing_key(headers.substr(at + kBlock, *size));
      if (key) return fail("之前的全局扩展头设置了 \"" + *key + "\"");
    }
    // Data is padded to whole blocks: size 30 moves on 1024 bytes, size 0 only 512.
    at += kBlock + static_cast<size_t>((*size + kBlock - 1) / kBlock * kBlock);
  }
  return {};
}

}  // namespace zarivo::installer
