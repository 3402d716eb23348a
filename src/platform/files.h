// files.h - writing a file so that a crash or a full disk never leaves half of it behind.
#pragma once

#include "result.h"

#include <cstddef>
#include <filesystem>
#include <istream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Writes all of `text` to `fd`, through interrupted and short writes; false (errno says why) when
// it cannot.
bool WriteAll(int fd, std::string_view text);

// Writes `text` to a temporary file beside `path`, flushes it to the disk, then renames it over
// `path` (and flushes the folder), so that `path` holds either the old text or the new. The
// temporary file is always one this call creates, never a file or link that was there before.
Result<> WriteFileAtomically(const std::filesystem::path &path, std::string_view text);

// The rest of an open file, or its first `limit` bytes when it is longer; nothing when reading
// failed (a directory, an I/O error), with errno saying why (EIO when the library left it unset).
std::optional<std::string> ReadAll(std::istream &file,
                                   std::size_t limit = std::numeric_limits<std::size_t>::max());

// The whole file (its first `limit` bytes when it is longer), or nothing when it does not exist;
// fails when it exists but cannot be read, and at once when it is no regular file (a FIFO
// planted there would otherwise hold the reader until something writes to it).
Result<std::optional<std::string>>
ReadFileIfPresent(const std::filesystem::path &path,
                  std::size_t limit = std::numeric_limits<std::size_t>::max());

namespace testing {
// Makes every following WriteFileAtomically fail as on a full disk (tests only).
void failWrites(bool fail);
} // namespace testing

} // namespace platform
