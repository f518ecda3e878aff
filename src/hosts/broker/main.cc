// Entry of the `tamrel-user-broker` program.
#include "api/a2a_delivery_links.h"
#include "foundation/beside_work.h"
#include "hosts/broker/broker_server.h"

int main(int argc, char** argv) {
  // Its A2A reads ask a late external agent again.
  tamrel::link_a2a_gateway_to_deliveries();
  const int code = tamrel::user_broker_main(argc, argv);
  tamrel::finish_beside_work();
  return code;
}
