#pragma once
// Intake registration of a source file by a parser that is handed its path
// alone, and the hook through which tests look at the counts.

#include <filesystem>
#include <functional>
#include <string_view>

#include "intake.h"

namespace quorl::ingest {

// Registers the file under its current `file_stamp`, its path as text with
// invalid UTF-8 replaced.
IntakeTallyRef intake_register_file(std::string_view agent, const std::filesystem::path& path);

// How a parser gets the tally of a file it is about to read.
using IntakeFor = std::function<IntakeTallyRef(const std::filesystem::path&)>;

}  // namespace quorl::ingest
