package com.karvello.reader;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;

/**
 * How an inventory reply's data field names its tags: the module's layout, as a short text of
 * field names in the order the bytes come (the same text as the C++ layer's
 * karvello::Layout):
 *
 * <pre>
 *   count      one byte N, then N records of the rest of the layout (first field only)
 *   len        one byte: how many bytes follow it up to the end of the EPC
 *   pc         the PC word; with its XI bit set, the XPC words follow
 *   epc        the EPC, as many words as the PC's length bits say; right after pc
 *   rssi       one signed byte, dBm            rssi16   two bytes, tenths of a dBm
 *   antenna    one byte                        tid:N    N bytes of TID (1..64)
 *   skip:N     N bytes not used (1..64)        extra    whatever follows (last field only)
 * </pre>
 *
 * <p>A field that does not fit the layout exactly is never dropped and never partly read: it
 * gives one raw {@link Tag} holding the whole field and the reason. The virtual module's
 * layout is "len pc epc" ("count len pc epc" for many tags a reply), with its reporting on
 * "len pc epc rssi antenna".
 */
public final class Layout {
    /** The fields; a layout text names each by its constant's name in lower case. */
    private enum Field {
        COUNT, LEN, PC, EPC, RSSI, RSSI16, ANTENNA, TID, SKIP, EXTRA;

        final String text = name().toLowerCase(Locale.ROOT);

        /** The field a layout text's word names; null when none. */
        static Field named(String word) {
            for (Field f : values()) {
                if (f.text.equals(word)) return f;
            }
            return null;
        }
    }

    private static final int MAX_ITEMS = 16;
    private static final int MAX_SIZED = 64;

    private final Field[] fields;
    private final int[] sizes;

    private Layout(Field[] fields, int[] sizes) {
        this.fields = fields;
        this.sizes = sizes;
    }

    /** Reads a layout text; IllegalArgumentException names the field and what is wrong. */
    public static Layout parse(String text) {
        Field[] fields = new Field[MAX_ITEMS];
        int[] sizes = new int[MAX_ITEMS];
        EnumSet<Field> seen = EnumSet.noneOf(Field.class);
        int n = 0;
        for (String token : text.trim().split("[ ,\t]+")) {
            if (token.isEmpty()) continue;
            int colon = token.indexOf(':');
            String word = colon < 0 ? token : token.substring(0, colon);
            Field f = Field.named(word);
            String quoted = "\"" + token + "\"";
            if (f == null) {
                throw new IllegalArgumentException("unknown field " + quoted
                        + " (fields: count len pc epc rssi rssi16 antenna tid:N skip:N extra)");
            }
            int size = 0;
            if (f == Field.TID || f == Field.SKIP) {
                try {
                    size = colon < 0 ? 0 : Integer.parseInt(token.substring(colon + 1));
                } catch (NumberFormatException e) {
                    size = 0;
                }
                if (size < 1 || size > MAX_SIZED) {
                    throw new IllegalArgumentException(quoted
                            + ": give its size in bytes, 1 to 64, e.g. " + word + ":12");
                }
            } else if (colon >= 0) {
                throw new IllegalArgumentException(quoted + ": this field has no size");
            }
            if (!seen.add(f) && f != Field.SKIP) {
                throw new IllegalArgumentException(quoted + " appears twice");
            }
            if (n == MAX_ITEMS) throw new IllegalArgumentException("more than 16 fields");
            fields[n] = f;
            sizes[n] = size;
            n++;
        }
        fields = Arrays.copyOf(fields, n);
        sizes = Arrays.copyOf(sizes, n);
        int pcAt = -1;
        int lenAt = -1;
        for (int i = 0; i < n; i++) {
            if (fields[i] == Field.PC) pcAt = i;
            if (fields[i] == Field.LEN) lenAt = i;
            if (fields[i] == Field.COUNT && i != 0) {
                throw new IllegalArgumentException("\"count\" can only be the first field");
            }
            if (fields[i] == Field.EXTRA && i + 1 != n) {
                throw new IllegalArgumentException("\"extra\" can only be the last field");
            }
        }
        if (pcAt < 0 || !seen.contains(Field.EPC)) {
            throw new IllegalArgumentException("a layout needs \"pc\" and \"epc\"");
        }
        if (pcAt + 1 == n || fields[pcAt + 1] != Field.EPC) {
            throw new IllegalArgumentException("\"epc\" must come right after \"pc\"");
        }
        if (lenAt > pcAt) {
            throw new IllegalArgumentException("\"len\" counts the bytes up to the end of the EPC:"
                    + " it must come before \"pc\"");
        }
        if (seen.contains(Field.COUNT) && seen.contains(Field.EXTRA)) {
            throw new IllegalArgumentException(
                    "\"extra\" takes the rest of the field, so it cannot follow \"count\"");
        }
        return new Layout(fields, sizes);
    }

    /** The same layout with a count byte first: many tags a reply. Null when it has "extra". */
    Layout counted() {
        if (counted0()) return this;
        for (Field f : fields) {
            if (f == Field.EXTRA) return null;
        }
        return parse("count " + toString());
    }

    private boolean counted0() {
        return fields.length > 0 && fields[0] == Field.COUNT;
    }

    /** Splits the first {@code length} bytes of {@code field} into its tags, in order. */
    public List<Tag> split(byte[] field, int length) {
        List<Tag> tags = new ArrayList<Tag>();
        String problem = null;
        int records = 1;
        int pos = 0;
        if (length <= 0) {
            problem = "the data field is empty";
        } else if (counted0()) {
            records = field[0] & 0xFF;
            pos = 1;
        }
        int[] at = {pos};
        for (int i = 0; problem == null && i < records; i++) {
            Object r = record(field, length, at);
            if (r instanceof String) {
                problem = (String) r;
            } else {
                tags.add((Tag) r);
            }
        }
        if (problem == null && at[0] != length) {
            problem = counted0() ? "bytes left over after the records the count byte announces"
                                 : "bytes left over after the record";
        }
        if (problem != null) {
            tags.clear();
            tags.add(Tag.raw(Arrays.copyOf(field, Math.max(length, 0)), problem));
        }
        return tags;
    }

    /** The record at at[0]: a Tag (at[0] moved past it), or why it does not fit. */
    private Object record(byte[] b, int length, int[] at) {
        int p = at[0];
        int lenValue = 0;
        int lenFrom = -1;
        int pc = 0;
        byte[] epc = null;
        byte[] tid = new byte[0];
        float rssi = Float.NaN;
        int antenna = -1;
        for (int i = 0; i < fields.length; i++) {
            int left = length - p;
            switch (fields[i]) {
                case COUNT:
                    break;
                case LEN:
                    if (left < 1) return "the field ends before the length byte";
                    lenValue = b[p++] & 0xFF;
                    lenFrom = p;
                    break;
                case PC:
                    if (left < 2) return "the field ends inside the PC word";
                    pc = word(b, p);
                    p += 2;
                    if ((pc & 0x0200) != 0) {
                        if (length - p < 2) {
                            return "the field ends inside the XPC_W1 word the PC announces";
                        }
                        int xpc1 = word(b, p);
                        p += 2;
                        if ((xpc1 & 0x8000) != 0) {
                            if (length - p < 2) return "the field ends inside the XPC_W2 word";
                            p += 2;
                        }
                    }
                    break;
                case EPC:
                    int n = 2 * (pc >>> 11);
                    if (left < n) return "the field ends inside the EPC the PC word announces";
                    epc = Arrays.copyOfRange(b, p, p + n);
                    p += n;
                    if (lenFrom >= 0 && p - lenFrom != lenValue) {
                        return "the length byte disagrees with the PC word's length";
                    }
                    break;
                case RSSI:
                    if (left < 1) return "the field ends before the RSSI byte";
                    rssi = b[p++];
                    break;
                case RSSI16:
                    if (left < 2) return "the field ends inside the RSSI";
                    rssi = ((short) word(b, p)) / 10.0f;
                    p += 2;
                    break;
                case ANTENNA:
                    if (left < 1) return "the field ends before the antenna byte";
                    antenna = b[p++] & 0xFF;
                    break;
                case TID:
                case SKIP:
                    if (left < sizes[i]) return "the field ends inside a fixed-size field";
                    if (fields[i] == Field.TID) tid = Arrays.copyOfRange(b, p, p + sizes[i]);
                    p += sizes[i];
                    break;
                default: // EXTRA: what follows is not a tag's
                    p = length;
                    break;
            }
        }
        at[0] = p;
        return new Tag(epc, tid, pc, rssi, antenna);
    }

    private static int word(byte[] b, int at) {
        return (b[at] & 0xFF) << 8 | (b[at + 1] & 0xFF);
    }

    /** The layout as text, in the form {@link #parse} reads. */
    @Override
    public String toString() {
        StringBuilder s = new StringBuilder();
        for (int i = 0; i < fields.length; i++) {
            if (i > 0) s.append(' ');
            s.append(fields[i].text);
            if (sizes[i] > 0) s.append(':').append(sizes[i]);
        }
        return s.toString();
    }
}
