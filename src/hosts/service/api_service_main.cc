// Entry of `tamrel-api-service`, the machine service program.
#include <string>
#include <vector>

#include "hosts/service/api_service_host.h"
#include "platform/errors.h"
#include "platform/init.h"

int main(int argc, char** argv) {
  tamrel::platform::init_process();
  std::vector<std::string> words(argv + 1, argv + argc);
  return tamrel::platform::exit_status_for(tamrel::service_host_main(words));
}
