// Entry point of the velmo executable; everything else lives in the pd library.
#include "core/pd_env.h"

int main(int argc, char **argv) {
  return pd_main(argc, argv);
}
