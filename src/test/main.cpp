// test, [: evaluate a conditional expression and report it as exit status.
#include "test.h"

int main(int argc, char **argv)
{
    return test::test_main(argc, argv);
}
