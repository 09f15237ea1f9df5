#include "common/output.h"

int main() {
  zarivo::output::err("zarivo: the desktop shell is not built yet, so the program cannot start.");
  return 1;
}
