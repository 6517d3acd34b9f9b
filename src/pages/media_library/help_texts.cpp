/*
 * Holds the Italian help for the library page's buttons in one constant table and looks it up by
 * key. button_doc, has_button_doc and library_button_docs read the same array, so an entry added
 * there reaches lookup, presence test and listing together. Nothing is built or changed at run
 * time, so no call order or locking is needed. The bodies are made of adjacent string literals
 * that are joined without a separator, so each fragment must carry its own trailing space or line
 * feed. Sections are parted by an empty line, and the last one ends without a line feed.
 */
#include "pages/media_library/help_texts.h"

#include <array>

namespace qv::pages::media_library {

namespace {

using Entry = std::pair<std::string_view, ButtonDoc>;

// LIBRARY_BUTTON_DOCS. Each body: its sections in order, each opened by a heading line ending in a colon.
constexpr std::array<Entry, 21> kDocs = {{
    {"add_library",
     {"Aggiungi libreria",
      "Scopo utente:\n"
      "Crea una libreria media collegata a una cartella di Quiverly, con tipo di contenuto, profilo scraper "
      "e "
      "regole per le immagini.\n\n"
      "Dettaglio tecnico:\n"
      "Inserisce una riga in media_libraries e registra la cartella radice. La scansione successiva riempie "
      "media_items, media_item_parts, media_metadata e media_images. Film e serie usano TMDB quando profilo "
      "e "
      "chiave sono configurati; la musica usa TIDAL o i tag locali secondo le impostazioni.\n\n"
      "Impatto DB app:\n"
      "Le nuove librerie entrano nello snapshot Android/TV al prossimo rigenera o backup automatico. Il DB "
      "TV "
      "no_music esclude solo le librerie di tipo musica."}},
    {"edit_library",
     {"Modifica",
      "Scopo utente:\n"
      "Cambia nome, tipo, cartella radice e profilo scraper della libreria selezionata.\n\n"
      "Dettaglio tecnico:\n"
      "Aggiorna media_libraries. Non sposta alcun file Telegram: cambia come la radice del drive viene "
      "interpretata e indicizzata. Dopo una modifica strutturale conviene eseguire Allinea file system o "
      "Scansiona.\n\n"
      "Impatto DB app:\n"
      "La modifica arriva all'APK dopo Rigenera DB app o Backup DB su Telegram; un cambio di tipo puo' "
      "cambiare "
      "home, filtri, ricerca e lo snapshot no_music."}},
    {"remove_library",
     {"Rimuovi libreria",
      "Scopo utente:\n"
      "Rimuove la libreria dal catalogo desktop.\n\n"
      "Dettaglio tecnico:\n"
      "Cancella le righe del database della libreria e dei suoi elementi: elementi, metadata, immagini, "
      "parti "
      "multipart, avanzamenti e task in sospeso. Nessun file e nessun messaggio nei canali Telegram viene "
      "toccato.\n\n"
      "Impatto DB app:\n"
      "Dopo la conferma scegli se pubblicare subito lo snapshot Android/TV aggiornato oppure eliminare solo "
      "dal "
      "DB desktop (Solo elimina): in quel caso l'APK cambia al prossimo rigenera o caricamento."}},
    {"catalog_sync",
     {"Allinea e pubblica DB",
      "Scopo utente:\n"
      "Il flusso completo consigliato: controlla le librerie, riallinea col file system, scansiona le "
      "novita' e "
      "pubblica il database aggiornato.\n\n"
      "Dettaglio tecnico:\n"
      "Unisce allineamento del catalogo, scansione media, scraping dei pendenti e backup/caricamento.\n\n"
      "Impatto DB app:\n"
      "Produce artefatti Telegram aggiornati: snapshot full, snapshot no_music per la TV, manifest e patch "
      "incrementale quando possibile."}},
    {"align",
     {"Allinea file system",
      "Scopo utente:\n"
      "Confronta il database media con l'albero reale delle cartelle del drive e corregge elementi mancanti, "
      "spostati o spariti.\n\n"
      "Dettaglio tecnico:\n"
      "Lavora su media_items e media_item_parts senza rifare tutto lo scraping; mantiene coerenti percorsi, "
      "cartelle e riferimenti dopo rinomine e spostamenti.\n\n"
      "Impatto DB app:\n"
      "Meno schede rotte nell'APK; per vedere il risultato in TV va pubblicato un nuovo database."}},
    {"scan",
     {"Scansiona",
      "Scopo utente:\n"
      "Scansiona la libreria selezionata e aggiunge o aggiorna quello che trova.\n\n"
      "Dettaglio tecnico:\n"
      "Scrive elementi, parti, metadata di base e task di scraping. Per film e serie registra poster, "
      "backdrop, "
      "clearlogo, stagioni ed episodi quando TMDB restituisce dati utili. Con le immagini live attive salva "
      "gli "
      "URL remoti, altrimenti scarica nella cache locale e poi puo' caricare su Telegram.\n\n"
      "Impatto DB app:\n"
      "Rigenera DB app trasforma poi questi dati in tabelle TV compatte."}},
    {"refresh_meta",
     {"Aggiorna metadati",
      "Scopo utente:\n"
      "Riesegue i task di metadata pendenti o incompleti della libreria selezionata con TMDB, TIDAL o tag "
      "secondo il profilo.\n\n"
      "Dettaglio tecnico:\n"
      "In modalita' aggiornamento rilegge TMDB anche per gli elementi gia' associati.\n\n"
      "YouTube e tema:\n"
      "I video TMDB vanno in extra_json con fallback di lingua (lingua configurata, lingua breve, poi "
      "en-US/predefinita) per trailer_youtube_key e theme_youtube_key. Un file audio del tema accanto al "
      "file "
      "locale (per esempio theme.mp3 o tvshow-theme.flac) viene registrato come theme_audio_url.\n\n"
      "Limite importante:\n"
      "TMDB non offre un MP3 del tema e un video YouTube non viene mai salvato come theme_audio_url: il "
      "player "
      "Android non puo' riprodurre una pagina YouTube come audio.\n\n"
      "Impatto DB app:\n"
      "Migliora trama, generi, voto, durata, logo del titolo, trailer e dati di dettaglio."}},
    {"refresh_all_app_db",
     {"Aggiorna e rigenera database",
      "Scopo utente:\n"
      "Un solo comando che aggiorna i metadata di tutte le librerie abilitate e poi rigenera e pubblica il "
      "database dell'app Android/TV.\n\n"
      "Quando usarlo:\n"
      "- dopo un aggiornamento desktop che aggiunge campi all'APK;\n"
      "- per recuperare clearlogo, trailer, temi, trama, cast e payload di dettaglio di tutto il catalogo;\n"
      "- prima che la TV scarichi un database completo;\n"
      "- invece di premere i due comandi libreria per libreria.\n\n"
      "Dettaglio tecnico:\n"
      "1. salva le impostazioni media correnti;\n"
      "2. percorre ogni riga abilitata di media_libraries;\n"
      "3. esegue MediaScanWorker per ogni libreria in modalita' aggiornamento metadata;\n"
      "4. film e serie rileggono TMDB/NFO secondo il profilo e aggiornano media_metadata, media_images e "
      "extra_json;\n"
      "5. la musica usa TIDAL/tag locali quando configurati;\n"
      "6. pubblica gli snapshot Android/TV senza il backup desktop cifrato: full, no_music, manifest e patch "
      "incrementali.\n\n"
      "Dati esportati verso APK:\n"
      "qv_app_media_cards, qv_app_detail_payload, qv_app_episode_cards, qv_app_image_variants, "
      "qv_app_search, "
      "qv_app_home_latest e i riepiloghi di serie e stagioni.\n\n"
      "Limiti:\n"
      "Non riallinea il file system.\n\n"
      "Sicurezza:\n"
      "La chiave TMDB resta nel DB Desktop locale. Lo snapshot pubblico per APK contiene solo dati "
      "sanitizzati e "
      "riferimenti necessari alla navigazione."}},
    {"cover_sync",
     {"Copertine",
      "Scopo utente:\n"
      "Sincronizza poster, backdrop e copertine gia' registrati.\n\n"
      "Dettaglio tecnico:\n"
      "Elabora media_images e i task sync_image; secondo le impostazioni scarica le immagini locali, usa gli "
      "URL "
      "TMDB o carica gli asset su Telegram e nel file manager.\n\n"
      "Impatto DB app:\n"
      "La cache Android usa poi qualita' bassa o alta secondo la preferenza dell'utente."}},
    {"episode_images",
     {"Thumb episodi",
      "Scopo utente:\n"
      "Scarica o registra le miniature mancanti degli episodi delle serie TV.\n\n"
      "Dettaglio tecnico:\n"
      "Interroga TMDB stagione per stagione, lega still e backdrop agli elementi episodio e crea righe "
      "media_images di tipo backdrop per gli episodi, con limiti e pause per non saturare TMDB.\n\n"
      "Impatto DB app:\n"
      "La pagina di dettaglio della serie ha le sue miniature nello snapshot."}},
    {"backup",
     {"Backup DB su Telegram",
      "Scopo utente:\n"
      "Pubblica il database media sui canali configurati.\n\n"
      "Dettaglio tecnico:\n"
      "Invia uno snapshot desktop completo cifrato quando richiesto e gli snapshot Android pubblici. Gli "
      "snapshot app vengono sanitizzati: niente token bot privati, niente chiavi segrete, riferimenti "
      "Telegram "
      "pubblici verificati.\n\n"
      "Impatto DB app:\n"
      "Aggiorna la sorgente da cui l'APK scarica catalogo, immagini, metadata e manifest incrementale."}},
    {"app_snapshot",
     {"Rigenera DB app",
      "Scopo utente:\n"
      "Ricrea e pubblica solo gli artefatti Android/TV dal database media attuale, senza scansione ne' "
      "scraping.\n\n"
      "Quando usarlo:\n"
      "- dopo un aggiornamento dell'applicazione desktop o dell'APK;\n"
      "- dopo un aggiornamento metadata;\n"
      "- dopo aver cambiato impostazioni di immagini o cache;\n"
      "- dopo un ripristino;\n"
      "- per un catalogo piu' compatto.\n\n"
      "Nuova formula DB TV:\n"
      "Lo snapshot no_music punta a circa 350-400 MB su un catalogo grande: musica rimossa, JSON desktop "
      "pesante "
      "eliminato dopo averne estratto l'utile, schede/ricerca/home compatte, payload di dettaglio, episodi, "
      "varianti immagine bassa/alta.\n\n"
      "Dettaglio tecnico:\n"
      "Genera qv_app_media_cards, qv_app_detail_payload, qv_app_episode_cards, qv_app_image_variants, "
      "qv_app_search, qv_app_home_latest, qv_app_series_summary e qv_app_season_summary, estraendo "
      "clearlogo, "
      "trailer YouTube, classificazione e altri campi di dettaglio prima della pulizia.\n\n"
      "YouTube:\n"
      "Le chiavi YouTube vengono esportate solo se sono gia' in media_metadata.extra_json.\n\n"
      "Tema audio:\n"
      "theme_audio_url solo per un URL o file audio diretto: theme.mp3, tvshow theme.mp3, movie-theme.flac, "
      "sigla.m4a accanto al contenuto, oppure un campo NFO con un URL audio diretto.\n\n"
      "Esempio pratico:\n"
      "1. aggiungi una serie;\n"
      "2. scansionala;\n"
      "3. aggiorna i metadata;\n"
      "4. rigenera il DB app;\n"
      "5. scarica il database nell'APK.\n\n"
      "Cosa non fa:\n"
      "- non aggiunge nuovi file;\n"
      "- non cerca nuovi match TMDB;\n"
      "- non pubblica la chiave TMDB nell'APK;\n"
      "- non crea MP3 da YouTube;\n"
      "- non corregge match sbagliati.\n\n"
      "Sicurezza:\n"
      "La chiave TMDB non viene pubblicata nel DB app. Una chiave cifrata staticamente dentro un DB pubblico "
      "sarebbe recuperabile; il fallback live dell'APK va configurato lato dispositivo."}},
    {"restore",
     {"Ripristina DB",
      "Scopo utente:\n"
      "Ripristina un database media salvato su Telegram.\n\n"
      "Dettaglio tecnico:\n"
      "Scarica l'ultimo backup, lo decifra o decomprime quando serve, verifica l'integrita' SQLite e "
      "sostituisce "
      "il database locale solo se il controllo riesce.\n\n"
      "Impatto DB app:\n"
      "Dopo il ripristino e' consigliato Rigenera DB app."}},
    {"library_bots",
     {"Bot Librerie",
      "Scopo utente:\n"
      "Apre il pannello che lega bot e canali alle librerie.\n\n"
      "Dettaglio tecnico:\n"
      "Gestisce media_library_bots e media_library_bot_links: nomi pubblici, permessi sui canali, "
      "download/stream "
      "e backup, senza esporre token nello snapshot Android.\n\n"
      "Impatto DB app:\n"
      "L'APK usa solo riferimenti pubblici e sanitizzati. Token e hint privati vengono rimossi durante la "
      "creazione snapshot."}},
    {"stream_bot_check",
     {"Aggiorna bot streaming",
      "Scopo utente:\n"
      "Controlla in anticipo quali bot possono leggere i canali che contengono i file delle librerie e del "
      "File "
      "Manager, cosi' uno stream parte subito con un bot noto o ripiega sul client principale.\n\n"
      "Quando usarlo:\n"
      "- dopo aver aggiunto o rimosso bot in Impostazioni/Bot Tokens;\n"
      "- dopo aver aggiunto canali o librerie;\n"
      "- dopo backup, spostamenti o importazioni massive;\n"
      "- quando la riproduzione parte lentamente.\n\n"
      "Dettaglio tecnico:\n"
      "1. legge i canali da media_items, media_item_parts e dalla tabella files;\n"
      "2. avvia i bot di BOT_TOKENS con sessioni Telegram dedicate;\n"
      "3. prova una lettura per bot e canale con gli identificativi usati dallo streaming;\n"
      "4. scrive l'esito in stream_bot_channel_cache con una durata (lunga per OK, piu' breve per gli "
      "errori);\n"
      "5. lo streaming usa questa cache.\n\n"
      "Risultati:\n"
      "OK: il bot puo' essere candidato per lo stream. non leggibile: escluso per quel canale. nessun bot: "
      "il "
      "player usa il client principale.\n\n"
      "Sicurezza:\n"
      "Il comando non modifica file e non pubblica token. Scrive solo firme hash dei bot e stati canale nel "
      "DB "
      "locale."}},
    {"pause",
     {"Pausa",
      "Scopo utente:\n"
      "Mette in pausa un'operazione lunga quando il suo worker lo supporta, mantenendo il lavoro.\n\n"
      "Dettaglio tecnico:\n"
      "Il worker si ferma al prossimo punto di controllo e riprende da li'.\n\n"
      "Limiti:\n"
      "Non tutti i worker si fermano nello stesso punto: le chiamate gia' in corso terminano prima."}},
    {"stop",
     {"Stop",
      "Scopo utente:\n"
      "Interrompe l'operazione in corso.\n\n"
      "Dettaglio tecnico:\n"
      "Invia al worker una richiesta di annullamento o interruzione e chiude il lavoro in modo pulito: i "
      "dati "
      "gia' salvati restano, i task incompleti si riprendono con Scansiona o Aggiorna metadati.\n\n"
      "Quando usarlo:\n"
      "Per una scansione sulla libreria sbagliata, un TMDB lento o per liberare subito l'applicazione "
      "desktop."}},
    {"pick_channels",
     {"Scegli canali",
      "Scopo utente:\n"
      "Seleziona i canali Telegram per backup e snapshot app.\n\n"
      "Dettaglio tecnico:\n"
      "Aggiorna default_media_backup_channels; i canali devono essere raggiungibili dal client e, per l'app, "
      "contenere file di database pubblicabili.\n\n"
      "Impatto DB app:\n"
      "L'APK scarica manifest e snapshot dal canale configurato."}},
    {"refresh_channels",
     {"Aggiorna lista",
      "Scopo utente:\n"
      "Rilegge dal client Telegram l'elenco dei canali disponibili, per un canale appena aggiunto o con "
      "permessi "
      "cambiati.\n\n"
      "Dettaglio tecnico:\n"
      "Forza l'aggiornamento di dialoghi e canali e della cache della pagina."}},
    {"test_tidal",
     {"Test connessione TIDAL",
      "Scopo utente:\n"
      "Verifica con una richiesta di prova che TIDAL Client ID, Client Secret e paese siano validi.\n\n"
      "Dettaglio tecnico:\n"
      "Se riesce salva il profilo musica e lo scraping degli album diventa piu' affidabile; se fallisce il "
      "sistema puo' continuare con i tag audio locali."}},
    {"save_settings",
     {"Salva impostazioni media",
      "Scopo utente:\n"
      "Salva le impostazioni del database media, degli scraper, delle immagini, di TIDAL e del backup. La "
      "TMDB "
      "key resta solo nel DB Desktop locale e non viene copiata nello snapshot Android pubblico.\n\n"
      "Dettaglio tecnico:\n"
      "Le opzioni immagini decidono se media_images contiene URL remoti o file della cache locale.\n\n"
      "Quando usarlo:\n"
      "Prima di scansioni lunghe, di rigenerare il database app o del test TIDAL."}},
}};

} // namespace

// Walks the table from the top and returns the entry's text by value, so a caller can change its
// copy without touching the table. Keys are compared exactly, case and spaces included: "scan"
// finds "Scansiona", while "Scan" gets the fallback text. For "align" the first four entries are
// passed over and the fifth supplies "Allinea file system". The titles are also quoted inside
// other bodies, such as "Rigenera DB app" in the texts of "scan" and "restore", so renaming a
// button means searching the bodies too.
ButtonDoc button_doc(std::string_view key)
{
    // The first match wins, so a second entry with the same key would never be shown, though
    // library_button_docs would still list it. The declared array size matters here as well: with
    // a size larger than the number of entries written, the rest are filled with empty keys, and
    // an empty key would then match one of them instead of reaching the fallback. Too small a size
    // does not compile. Adding or removing an entry therefore means changing the 21 with it.
    for (const Entry& entry : kDocs)
        if (entry.first == key)
            return entry.second;
    // An unknown key is not an error: the caller gets a title and body it can display like the
    // others. The result does not mention the key and carries no mark that it is the fallback, so
    // code that has to tell the two cases apart must ask has_button_doc with the same key. A
    // mistyped key at a button thus shows up only as the general text in its help.
    return {kFallbackDocTitle, kFallbackDocBody};
}

// Answers the one question button_doc leaves open, whether a key has a text of its own. It uses
// the same exact comparison over the same table, so a true result means that button_doc returns
// that entry and not the fallback. "stop" gives true, "Stop" gives false, because the key is
// matched and not the title on the button. If the comparison is ever loosened in one of the two,
// it has to be loosened in the other, or their answers drift apart.
bool has_button_doc(std::string_view key)
{
    // A plain scan is enough for a table of 21 entries, and it leaves their order free: entries
    // need not be sorted by key and can stay in the order in which library_button_docs hands them
    // out. A search that relied on sorted keys would tie the two together.
    for (const Entry& entry : kDocs)
        if (entry.first == key)
            return true;
    // Reached only after each entry has been compared, so an unknown key costs the full 21
    // comparisons.
    return false;
}

// Gives read access to the whole table, for callers that want to go through the texts instead of
// asking for one key. The entries come in table order, from "add_library" to "save_settings", each
// as a key with its title and body. The array has no end marker, so the count is the only way to
// know where it stops: valid indexes run from 0 to count - 1, here 0 to 20. The fallback text is
// not part of the table and so is not in the list.
const std::pair<std::string_view, ButtonDoc>* library_button_docs(std::size_t* count)
{
    // The count is optional: with null the function just returns the pointer, which suits a caller
    // that needs only the first entry. It is taken from the array itself, so it follows the
    // declared size without a second number to maintain. It counts entries, duplicates included,
    // and not distinct keys.
    if (count != nullptr)
        *count = kDocs.size();
    // The table has static storage, so the pointer stays valid until the program ends, and the
    // caller neither owns nor frees it. The unnamed namespace hides only the name kDocs from other
    // sources; the data can still be reached through this pointer. The entries are const, so they
    // can be read from several threads at once.
    return kDocs.data();
}

} // namespace qv::pages::media_library
