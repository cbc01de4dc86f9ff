// The captive portals: wifidog (authorisation by an external server) and nodogsplash (a local
// splash page).
#pragma once

#include <string>

int start_wifidog();
int stop_wifidog();
int start_splashd();
int stop_splashd();

std::string wifidog_config();
std::string splashd_config();
