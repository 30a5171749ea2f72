// Cabinet files for tests, written with libgcab: members with their names
// (use "\\" between levels), contents, attribute words and stored dates, in
// one folder stored plainly or compressed with MSZIP.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelko::test {

struct CabMember {
  std::string name;
  std::string content;
  unsigned attributes = 0x20;     // archive, as gcab stores by default
  std::optional<std::tm> stored;  // local date and time; none: gcab's default
};

enum class CabCompression { Stored, Mszip };

// False (with the reason in *error) when libgcab refuses.
bool WriteCabinet(const std::filesystem::path& path, const std::vector<CabMember>& members, CabCompression compression,
                  std::string* error = nullptr);

}  // namespace zelko::test
