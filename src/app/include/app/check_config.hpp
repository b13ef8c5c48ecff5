#pragma once
// `velkaro-api --check-config`: reads every setting the way the service
// reads it and reports everything that is wrong at once, without contacting
// the database, Redis, the mail server or any outside API. The start runs
// the same checks: a setting with an error stops it.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace app {

struct ConfigProblem {
    std::string setting;  // the variable's name
    std::string problem;  // what is wrong and what the service would do; never a secret's value
    // A warning leaves a feature off or degraded, or names the documented
    // fallback the service takes for an unusual value, and the service
    // starts; an error (a malformed, out-of-range or clashing value of the
    // service's own settings, a placeholder password) stops the start.
    bool warning = false;
};

// Every problem of the current environment, grouped by concern.
std::vector<ConfigProblem> CheckConfig();

// Prints the problems as a table (or a line saying there are none) and
// returns the process exit status: 1 with any problem, 0 otherwise.
int RunCheckConfig(std::FILE* out);

// The start's own run of the checks: logs each problem ("Server start
// error: SETTING: ..." or "Warning: SETTING: ...") and says whether the
// service may start. The listen address is left to the listener, which
// reports it in its own line.
bool SettingsAllowStart();

// The numbers and durations the service reads from the environment, one
// line each in the table of check_config.cpp.
enum class NumberKind { WholeNumber, Duration };
struct NumberSetting {
    const char* name;
    NumberKind kind;
    // Bounds and the value used when the setting is empty, as texts in the
    // setting's own form ("1", "1ms", "168h"); "" for no bound. whenUnset
    // nullptr: the setting is required.
    const char* min;
    const char* max;
    const char* whenUnset;
    // What the service does with a value it cannot read as a number, for a
    // setting that has such a rule (a warning then); nullptr: the value
    // stops the start.
    const char* whenUnreadable = nullptr;
};
std::span<const NumberSetting> numberSettings();

}  // namespace app
