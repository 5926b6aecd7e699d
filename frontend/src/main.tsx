import { createRoot } from 'react-dom/client';
import './index.css';
import './host';
import { AppRoot } from './AppRoot';

createRoot(document.getElementById('root')!).render(
  <AppRoot />,
);
