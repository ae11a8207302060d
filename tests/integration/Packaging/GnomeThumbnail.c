// GNOME's own thumbnail consumer, as Nautilus uses it: libgnome-desktop-3's
// factory asked for one file's thumbnail, which runs the thumbnailer its
// entries name in its sandbox. Prints "WIDTHxHEIGHT INKED" (INKED: the
// pixels darker than the paper), or the factory's error and exits 1.
// With --inspect, prints the same of a picture file (another consumer's).
// Usage: gnome-thumbnail FILE MIME-TYPE | gnome-thumbnail --inspect PICTURE
#define GNOME_DESKTOP_USE_UNSTABLE_API
#include <libgnome-desktop/gnome-desktop-thumbnail.h>

#include <stdio.h>
#include <sys/stat.h>

static void Describe(GdkPixbuf* picture)
{
    const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
    const int channels = gdk_pixbuf_get_n_channels(picture), stride = gdk_pixbuf_get_rowstride(picture);
    const guchar* pixels = gdk_pixbuf_read_pixels(picture);
    long inked = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (p[0] + p[1] + p[2] < 3 * 160 && (channels < 4 || p[3] > 0))
                ++inked;
        }
    }
    printf("%dx%d %ld\n", width, height, inked);
}

int main(int argc, char** argv)
{
    if (argc == 3 && g_str_equal(argv[1], "--inspect")) {
        GError* error = NULL;
        GdkPixbuf* picture = gdk_pixbuf_new_from_file(argv[2], &error);
        if (picture == NULL) {
            fprintf(stderr, "%s\n", error->message);
            return 1;
        }
        Describe(picture);
        g_object_unref(picture);
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: gnome-thumbnail FILE MIME-TYPE\n");
        return 2;
    }
    struct stat st;
    if (stat(argv[1], &st) != 0) {
        perror(argv[1]);
        return 2;
    }
    GFile* file = g_file_new_for_commandline_arg(argv[1]);
    char* uri = g_file_get_uri(file);
    GnomeDesktopThumbnailFactory* factory = gnome_desktop_thumbnail_factory_new(GNOME_DESKTOP_THUMBNAIL_SIZE_NORMAL);
    if (!gnome_desktop_thumbnail_factory_can_thumbnail(factory, uri, argv[2], st.st_mtime)) {
        fprintf(stderr, "no thumbnailer for %s\n", argv[2]);
        return 1;
    }
    GError* error = NULL;
    GdkPixbuf* picture = gnome_desktop_thumbnail_factory_generate_thumbnail(factory, uri, argv[2], NULL, &error);
    if (picture == NULL) {
        fprintf(stderr, "%s\n", error != NULL ? error->message : "no thumbnail");
        return 1;
    }
    Describe(picture);
    g_object_unref(picture);
    g_object_unref(factory);
    g_free(uri);
    g_object_unref(file);
    return 0;
}
