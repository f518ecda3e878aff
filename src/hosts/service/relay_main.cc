// Entry of `tamrel-relay`, the relay host.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "hosts/service/relay_host.h"
#include "platform/errors.h"
#include "platform/init.h"

int main(int argc, char** argv) {
  tamrel::platform::init_process();
  std::vector<std::string> words(argv + 1, argv + argc);
  try {
    return tamrel::platform::exit_status_for(tamrel::relay_host_main(words));
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
}
