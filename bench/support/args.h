#pragma once
// Command-line settings of the benchmark programs: "--name value" pairs.

#include <map>
#include <string>

namespace vantorel::bench {

class Args {
 public:
  Args(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
      std::string k = argv[i];
      if (k.starts_with("--")) values_[k.substr(2)] = argv[i + 1];
    }
  }
  // The value of --name, or def when it was not given.
  std::string Get(const std::string& name, const std::string& def = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? def : it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace vantorel::bench
