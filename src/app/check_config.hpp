#pragma once
// `velkaro-api --check-config`: reads every setting the way the service
// reads it and reports everything that is wrong at once, without contacting
// the database, Redis, the mail server or any outside API.
#include <cstdio>
#include <string>
#include <vector>

namespace app {

struct ConfigProblem {
    std::string setting;  // the variable's name
    std::string problem;  // what is wrong and what the service would do; never a secret's value
};

// Every problem of the current environment, in the order of the settings.
std::vector<ConfigProblem> CheckConfig();

// Prints the problems as a table (or a line saying there are none) and
// returns the process exit status: 1 with any problem, 0 otherwise.
int RunCheckConfig(std::FILE* out);

}  // namespace app
