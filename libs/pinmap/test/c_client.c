/* A C program on the installed libpinmap: it reads and writes signals by
 * name, opens a line context and registers a pin event, printing what it
 * gets, one line per step. Built by test_c_client.py against the staged
 * pkg-config file, the way a program outside this tree would be. */

#include <pinmap/pinmap.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static volatile int events;

static void onEvent(int pin, int edge)
{
    (void)pin;
    (void)edge;
    events++;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: c_client PIN-NAME\n");
        return 2;
    }
    printf("pin %d\n", BMC_ReadPin(argv[1]));
    printf("write group %d\n", BMC_WriteToGroup("CPLD_UPD_REQ", 0x0102));
    printf("group %d\n", BMC_ReadGroup("CPLD_UPD_REQ"));
    printf("unknown %d\n", BMC_ReadPin("NO_SUCH_PIN"));

    int offset = -1;
    const int chip = get_chip_ix_offset(37, &offset);
    printf("chip %d offset %d name %s\n", chip, offset, chip_map[chip].name);

    gpio_ctx* line = gpio_ctx_init(37, 3, 1);
    if (line == NULL) {
        printf("no line context\n");
        return 1;
    }
    printf("output %d read %d\n", gpio_ctx_is_output(line), gpio_ctx_read_asis(line));
    gpio_ctx_close(line);

    printf("register %d\n", BMC_RegisterPinEvent("BMC_DEBUG_LED0", onEvent));
    char name[32];
    printf("thread name %d\n", gpio_get_thread_name(name, sizeof name) >= 0 && strlen(name) > 0);
    fflush(stdout);
    return 0;
}
