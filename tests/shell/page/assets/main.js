// Runs as a module with crossorigin, so reaching ready() shows the scheme serves modules.
window.drops = [];
window.bridgeBeforePage = typeof window.vidmora === 'object' && typeof window.vidmora.call === 'function';
window.report = (name, value) => window.vidmora.call('report', name, value === undefined ? null : value);
window.vidmora.call('ready', window.bridgeBeforePage);
