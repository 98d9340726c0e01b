#pragma once
// The server's metrics endpoint as Prometheus scrapes it.
#include <functional>
#include <string>

class server_process;

// The port of its metrics endpoint, from its log; 0 when it shows none.
int metrics_port(server_process& server);

// One scrape over HTTP: the body; `status` gets the status line.
std::string scrape(int port, const std::string& path, std::string& status);

// The value of one sample ("name{labels}"), or -1.
long long sample(const std::string& text, const std::string& name);

// Scrapes until `done` holds for the text (10 s at most); the last text.
std::string scrape_until(int port, const std::function<bool(const std::string& text)>& done);
// ... until the sample reads `value`.
std::string scrape_until_sample(int port, const std::string& name, long long value);
