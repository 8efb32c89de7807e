// The start-up floor: a fully static program that does nothing at all, so
// that a program's cost can be read as a multiple of the bare process start.
int main()
{
    return 0;
}
