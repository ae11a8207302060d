/* Prints "code<TAB>text" for every pen library code and one past them:
 * compiled as strict C99, it also shows that the header is plain C. */
#include <OrvexTOVAPI.h>

#include <stdio.h>

int main(void)
{
    pen_library_err_t code;
    for (code = PEN_LIBRARY_OK; code <= PEN_LIBRARY_ERR_PEN_OBJECT_NOT_FOUND + 1; ++code)
        printf("%d\t%s\n", (int)code, PenLibraryErrorToString(code));
    return 0;
}
