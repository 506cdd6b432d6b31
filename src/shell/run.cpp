#include "shell/run.h"
namespace brisko {
int run(int, char**) { return 0; }
}
