// The scheduler: the job directory /tmp/cron.d assembled from the configuration, and cron.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

int start_cron();
int stop_cron();

// One job file of /tmp/cron.d: its name and text, or no text when the file must not be there.
struct cron_fragment {
    std::string name;
    std::optional<std::string> text;
};
// The job files the configuration asks for, in the order they are written.
std::vector<cron_fragment> cron_fragments();

// A time field of a crontab line (minutes, hours, weekdays ...): digits, names, "*", ",", "-" and
// "/" only, so that a value can never add a field or a line.
bool valid_cron_field(std::string_view field);
