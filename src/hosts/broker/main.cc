// Entry of the `tamrel-user-broker` program.
#include "foundation/beside_work.h"
#include "hosts/broker/broker_server.h"

int main(int argc, char** argv) {
  const int code = tamrel::user_broker_main(argc, argv);
  tamrel::finish_beside_work();
  return code;
}
