#pragma once
// A later start's arguments as the running instance takes them.
#include <string>
#include <vector>

namespace tovik::desktop_shell {

// Everything after the program name (nothing for an empty list). A relative path argument is
// joined to the later start's working directory `cwd`, where its user meant it, since the running
// instance's own directory may be anywhere; links and options are left as they are.
std::vector<std::string> handover_arguments(const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace tovik::desktop_shell
