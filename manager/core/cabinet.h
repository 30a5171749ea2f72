// Unpacking one Microsoft Cabinet file (the product package "zelko.cab")
// into a target folder with libmspack, which decodes stored, MSZIP, Quantum
// and LZX data. Every file gets its stored date and time as last-write time
// (read as local time) and, when stored read-only, loses its write bits;
// hidden, system and archive have no equivalent here.
//
// Stored names use "\" between levels; they are joined to the target with
// "/". A cabinet with any name that would lead out of the target folder (an
// absolute name, a drive prefix, a ".." level) is refused before anything is
// written. Runs on the calling thread; keeps no state between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelko {

// True when every file was extracted and the reader closed cleanly. Files
// written before a failure stay; cleaning up is the caller's business.
bool ExtractCabinet(const std::string& cabinetPath, const std::string& targetFolder);

// A stored name as a path relative to the target ("\" turned into "/"), or
// nothing when it is empty, absolute, carries a drive prefix or a ".." level.
std::optional<std::string> MemberPath(std::string_view storedName);

}  // namespace zelko
