// Entry of the library image used by the tests: it keeps every library
// operation in the image and leaves the board to the test harness.
int main(void)
{
    for (;;)
        ;
}
