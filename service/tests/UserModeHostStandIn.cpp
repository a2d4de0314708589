// Stands in for the service's program in a user session: it only stays until
// it is ended, as a host does until its termination message.
#include <unistd.h>

int main() {
    for (;;) {
        pause();
    }
}
