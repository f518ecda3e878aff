// Entry of the `tamrel-user-broker` program.
#include "hosts/broker/broker_server.h"

int main(int argc, char** argv) {
  return tamrel::user_broker_main(argc, argv);
}
