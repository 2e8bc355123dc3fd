/* The public header compiled as C: the records must have the same layout in both languages. */
#include "vavevar.h"

size_t VavevarCLayout(int i) {
    switch (i) {
    case 0: return sizeof(FILTERINFO);
    case 1: return sizeof(STATUSINFO);
    case 2: return offsetof(STATUSINFO, lpfnProgress);
    case 3: return sizeof(OPTIONBLOCK);
    case 4: return sizeof(FINDRECORD);
    default: return vavevar_message_text(3) != NULL;
    }
}
