// Entry point of the velmo executable; everything else lives in the wings (the top target and below).
#include "top/pd.h"

int main(int argc, char **argv) {
  return pd_main(argc, argv);
}
