// The names of the wire's numbers, as --info prints them.
#include "rfb/rfb.h"

std::string encoding_name(std::int32_t encoding)
{
    switch (encoding) {
    case encoding_raw:
        return "raw";
    case encoding_copy_rect:
        return "copyrect";
    case encoding_rre:
        return "rre";
    case encoding_corre:
        return "corre";
    case encoding_hextile:
        return "hextile";
    case encoding_zlib:
        return "zlib";
    case encoding_tight:
        return "tight";
    case encoding_zlib_hex:
        return "zlibhex";
    case encoding_ultra:
        return "ultra";
    case encoding_ultra2:
        return "ultra2";
    case encoding_trle:
        return "trle";
    case encoding_zrle:
        return "zrle";
    case encoding_zywrle:
        return "zywrle";
    case encoding_jpeg:
        return "jpeg";
    case encoding_jrle:
        return "jrle";
    case encoding_open_h264:
        return "openh264";
    case encoding_last_rect:
        return "lastrect";
    case encoding_desktop_size:
        return "desktopsize";
    case encoding_extended_desktop_size:
        return "extendeddesktopsize";
    case encoding_rich_cursor:
        return "richcursor";
    case encoding_x_cursor:
        return "xcursor";
    case encoding_cursor_with_alpha:
        return "cursorwithalpha";
    case encoding_pointer_pos:
        return "pointerpos";
    case encoding_desktop_name:
        return "desktopname";
    case encoding_qemu_pointer_motion_change:
        return "qemupointermotionchange";
    case encoding_qemu_extended_key_event:
        return "qemuextendedkeyevent";
    case encoding_qemu_audio:
        return "qemuaudio";
    case encoding_tight_png:
        return "tightpng";
    case encoding_qemu_led_state:
        return "qemuledstate";
    case encoding_gii:
        return "gii";
    case encoding_popa:
        return "popa";
    case encoding_xvp:
        return "xvp";
    case encoding_olive_call_control:
        return "olivecallcontrol";
    case encoding_client_redirect:
        return "clientredirect";
    case encoding_fence:
        return "fence";
    case encoding_continuous_updates:
        return "continuousupdates";
    case encoding_extended_mouse_buttons:
        return "extendedmousebuttons";
    case encoding_keyboard_led_state:
        return "keyboardledstate";
    case encoding_supported_messages:
        return "supportedmessages";
    case encoding_supported_encodings:
        return "supportedencodings";
    case encoding_server_identity:
        return "serveridentity";
    case encoding_vmware_cursor:
        return "vmwarecursor";
    case encoding_vmware_cursor_state:
        return "vmwarecursorstate";
    case encoding_vmware_cursor_position:
        return "vmwarecursorposition";
    case encoding_vmware_key_repeat:
        return "vmwarekeyrepeat";
    case encoding_vmware_led_state:
        return "vmwareledstate";
    case encoding_vmware_display_mode_change:
        return "vmwaredisplaymodechange";
    case encoding_vmware_virtual_machine_state:
        return "vmwarevirtualmachinestate";
    case encoding_extended_clipboard:
        return "extendedclipboard";
    default:
        // The number itself, also for the levels of quality, compression and subsampling, whose
        // number is the level.
        return std::to_string(encoding);
    }
}

std::string_view security_name(std::uint32_t type)
{
    switch (type) {
    case security_invalid:
        return "invalid";
    case security_none:
        return "none";
    case security_vnc_authentication:
        return "VNC authentication";
    case security_tight:
        return "Tight";
    case security_tls:
        return "TLS";
    case security_vencrypt:
        return "VeNCrypt";
    default:
        return {};
    }
}
